#ifndef DIALOGABOUT_H
#define DIALOGABOUT_H

#include <QDialog>
#include <QString>

namespace Ui {
class DialogAbout;
}

// The compiler's build date ("Aug  4 2019") with a day below 10 zero-padded ("Aug 04 2019").
QString buildDateText(const char *date);
// The same date as shown in the about dialog ("2019-08-04"); empty when it cannot be read.
QString buildDateLabel(const char *date);

class DialogAbout : public QDialog
{
    Q_OBJECT

public:
    explicit DialogAbout(QWidget *parent = nullptr);
    ~DialogAbout() override;

private slots:
    void on_pushButton_clicked();

private:
    Ui::DialogAbout *ui;
};

#endif // DIALOGABOUT_H
