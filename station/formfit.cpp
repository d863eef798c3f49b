/*
 * Sets minimum widths on the main window's fields by measuring sample texts in the fonts in use.
 * The card fields get theirs from length limits and card image sizes, in a single pass. The port
 * box is measured from its real entries, and signals of its model repeat that measurement for as
 * long as the box lives.
 */
#include "formfit.h"
#include "ui_mainwindow.h"

#include "cardimage.h"
#include "fieldcodecs.h"
#include "operationrecord.h"
#include "textfit.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <limits>

namespace {

const QString kDigits = QStringLiteral("0123456789");
const QString kHexDigits = QStringLiteral("0123456789abcdefABCDEF");
constexpr int kSerialDigits = 8;
constexpr int kLowestStatus = 0;
constexpr int kHighestStatus = 2;

// Room for the widest entry of an editable box. The box's own size hint leaves out the margins
// its field keeps around the text, so the field is measured instead.
void fitToEntries(QComboBox *box, int designWidth)
{
    // A box that is not editable has no line edit, and its width is left alone.
    QLineEdit *field = box->lineEdit();
    if (!field)
        return;
    QStringList entries;
    for (int i = 0; i < box->count(); ++i)
        entries << box->itemText(i);
    const QString widest = widestOf(QFontMetrics(field->font()), entries);

    // The style is asked how much of a box of the design width is left for the edit field; the
    // rest goes to frame and arrow.
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = true;
    option.frame = box->hasFrame();
    option.rect = QRect(0, 0, designWidth, box->height());
    const QRect fieldRect =
        box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
    // With a design width of 200 and a field of 170, frame and arrow take 30. A text needing 190
    // then gives 220, while one needing 120 gives 150 and the box stays at 200.
    box->setMinimumWidth(qMax(designWidth, lineEditWidth(field, widest) + designWidth - fieldRect.width()));
}

void fitCardFields(Ui::MainWindow *ui)
{
    const QFontMetrics metrics(ui->widget_main->font());
    QStringList statuses;
    for (int status = kLowestStatus; status <= kHighestStatus; ++status)
        statuses << cardStatusText(status);
    // The password field shows the style's mask character instead of the typed text, so that
    // character is what gets measured.
    const QChar bullet(ui->lineEdit_paswd->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                              ui->lineEdit_paswd));

    reserveTextWidth(ui->lineEdit_phyId, widestText(metrics, kHexDigits, kSerialDigits));
    reserveTextWidth(ui->lineEdit_cardID, widestText(metrics, kHexDigits, ui->lineEdit_cardID->maxLength()));
    reserveTextWidth(ui->lineEdit_paswd, QString(ui->lineEdit_paswd->maxLength(), bullet));
    reserveTextWidth(ui->lineEdit_cur_money,
                     withWidestDigits(metrics, formatAmount(std::numeric_limits<quint32>::max())));
    reserveTextWidth(ui->lineEdit_name, widestGbkText(metrics, CardImage::kHolderNameSize));
    reserveTextWidth(ui->lineEdit_phone, widestText(metrics, kDigits, ui->lineEdit_phone->maxLength()));
    reserveTextWidth(ui->lineEdit_identyNum,
                     widestText(metrics, kDigits, ui->lineEdit_identyNum->maxLength()));
    reserveTextWidth(ui->lineEdit_last_chargerTime,
                     withWidestDigits(metrics, QStringLiteral("2000/12/31 23:59")));
    reserveTextWidth(ui->lineEdit_chargerNum, widestText(metrics, kDigits, CardImage::kPileNumberDigits));
    reserveTextWidth(ui->lineEdit_cardStatus, widestOf(metrics, statuses));
    reserveTextWidth(ui->lineEdit_operator, widestGbkText(metrics, CardImage::kOperatorCodeSize));
}

} // namespace

void fitFormToTexts(Ui::MainWindow *ui)
{
    fitCardFields(ui);

    QComboBox *port = ui->comboBox_port;
    // Polishing first makes the font and style settings effective before the width is read.
    port->ensurePolished();
    // Read once, before the first fit overwrites the minimum width. Reading it again at each refit
    // would let the box grow but never shrink back after a long entry is gone.
    const int designWidth = port->minimumWidth();
    const auto refit = [port, designWidth] { fitToEntries(port, designWidth); };
    QAbstractItemModel *entries = port->model();
    QObject::connect(entries, &QAbstractItemModel::rowsInserted, port, refit);
    QObject::connect(entries, &QAbstractItemModel::rowsRemoved, port, refit);
    QObject::connect(entries, &QAbstractItemModel::dataChanged, port, refit);
    QObject::connect(entries, &QAbstractItemModel::modelReset, port, refit);
    refit();
}
