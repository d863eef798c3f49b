#ifndef DIALOGCARDINFO_H
#define DIALOGCARDINFO_H

#include <QDialog>

namespace Ui {
class DialogCardInfo;
}

// Read-only view of the card-security settings in force; edits are discarded.
class DialogCardInfo : public QDialog
{
    Q_OBJECT

public:
    DialogCardInfo(QWidget *parent, const QString &seedKeyText, int baseSector);
    ~DialogCardInfo() override;

private slots:
    void on_pushButton_clicked();

private:
    Ui::DialogCardInfo *ui;
};

#endif // DIALOGCARDINFO_H
