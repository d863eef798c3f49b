#include "mymessagebox.h"
#include "ui_mymessagebox.h"

#include <QLayout>

namespace {
const int kWideOkButtonWidth = 200;
// A message wider than this wraps onto more lines instead of widening the box further.
const int kWidestBox = 600;
}

MyMessageBox::MyMessageBox(QWidget *parent) : WaitingWindow(parent), ui(new Ui::MyMessageBox)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::Window);
    connect(ui->pButtonOk, &QPushButton::clicked, this, &MyMessageBox::onOkClicked);
    connect(ui->pButtonCancel, &QPushButton::clicked, this, &MyMessageBox::onCancelClicked);
}

MyMessageBox::~MyMessageBox()
{
    delete ui;
}

void MyMessageBox::setKind(int kind)
{
    switch (kind) {
    case MessageOkCancel:
        ui->pButtonOk->setText(QStringLiteral("确定"));
        ui->pButtonCancel->setText(QStringLiteral("取消"));
        ui->pButtonCancel->show();
        break;
    case MessageOpenFile:
        ui->pButtonOk->setText(QStringLiteral("打开文件"));
        ui->pButtonCancel->setText(QStringLiteral("取消"));
        ui->pButtonCancel->show();
        break;
    case MessageOk:
    default: // never leave a box without a button to dismiss it
        ui->pButtonOk->setText(QStringLiteral("确定"));
        ui->pButtonOk->setMaximumWidth(kWideOkButtonWidth);
        ui->pButtonCancel->hide();
        break;
    }
}

void MyMessageBox::setText(const QString &text)
{
    ui->MessageContent->setText(text);
    fitToText();
}

void MyMessageBox::fitToText()
{
    QLabel *label = ui->MessageContent;
    ensurePolished();
    ui->frame->ensurePolished();
    label->setWordWrap(false);
    // What lies beside the label: the outer margins, the frame's border and its inner margins.
    const QMargins outer = layout()->contentsMargins();
    const QMargins inner = ui->frame->layout()->contentsMargins();
    const int chrome =
        outer.left() + outer.right() + 2 * ui->frame->frameWidth() + inner.left() + inner.right();
    const int wanted = chrome + label->sizeHint().width();
    int wide = width();
    int tall = height();
    if (wanted > kWidestBox) {
        label->setWordWrap(true);
        wide = kWidestBox;
        tall = qMax(tall, layout()->totalHeightForWidth(wide));
    } else {
        wide = qMax(wide, wanted);
        // The rows share the height by their stretch, not by need: a tall font needs a floor.
        label->setMinimumHeight(qMax(label->minimumHeight(), label->sizeHint().height()));
        tall = qMax(tall, layout()->totalMinimumSize().height());
    }
    if (wide == width() && tall == height())
        return;
    setMaximumSize(qMax(maximumWidth(), wide), qMax(maximumHeight(), tall));
    resize(wide, tall);
}

QString MyMessageBox::text() const
{
    return ui->MessageContent->text();
}

int MyMessageBox::showMessageBox(QWidget *parent, const QString &text, int kind, bool modal)
{
    auto *box = new MyMessageBox(parent);
    box->setText(text);
    box->setKind(kind);
    return showOrWait(box, modal);
}

void MyMessageBox::paintEvent(QPaintEvent *event)
{
    // Only the form's white frame shows; the margin around it stays transparent.
    Q_UNUSED(event)
}

void MyMessageBox::onOkClicked()
{
    dismiss(0);
}

void MyMessageBox::onCancelClicked()
{
    dismiss(1);
}

void MyMessageBox::on_iconClose_clicked()
{
    dismiss(1);
}
