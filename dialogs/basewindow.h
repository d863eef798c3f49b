#ifndef BASEWINDOW_H
#define BASEWINDOW_H

#include <QDialog>

// Frameless dialog with a translucent background and a painted rounded panel,
// the common look of the station's message box and input dialog.
class BaseWindow : public QDialog
{
    Q_OBJECT

public:
    explicit BaseWindow(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

#endif // BASEWINDOW_H
