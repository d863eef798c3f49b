/*
 * Shows the build date in an about box, turning the compiler's date text into ISO form by padding
 * the day and then parsing the result.
 */
#include "dialogabout.h"
#include "ui_dialogabout.h"

#include <QDate>
#include <QLocale>

QString buildDateText(const char *date)
{
    // The compiler pads a one-digit day with a blank: "Aug  4 2019".
    return QString::fromLatin1(date).replace(QStringLiteral("  "), QStringLiteral(" 0"));
}

QString buildDateLabel(const char *date)
{
    // __DATE__ names the month in English whatever the system language, so the locale is fixed; an
    // invalid date formats as an empty string.
    const QDate built = QLocale(QLocale::English).toDate(buildDateText(date), QStringLiteral("MMM dd yyyy"));
    return QStringLiteral("%1").arg(built.toString(QStringLiteral("yyyy-MM-dd")));
}

DialogAbout::DialogAbout(QWidget *parent) : QDialog(parent), ui(new Ui::DialogAbout)
{
    ui->setupUi(this);
    ui->label_4->setText(buildDateLabel(__DATE__));
}

DialogAbout::~DialogAbout()
{
    delete ui;
}

void DialogAbout::on_pushButton_clicked()
{
    accept();
}
