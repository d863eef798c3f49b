#include "basewindow.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>

BaseWindow::BaseWindow(QWidget *parent) : QDialog(parent)
{
    // No window type here: each subclass adds Qt::Window so that, with a parent,
    // it becomes an owned top-level window rather than an embedded child.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

void BaseWindow::paintEvent(QPaintEvent *event)
{
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    // Lets style sheets set on the dialog take effect.
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);

    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.addRoundedRect(0, 0, width(), height(), 3, 3);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.fillPath(path, QBrush(QColor(236, 241, 245)));

    QDialog::paintEvent(event);
}
