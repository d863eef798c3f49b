#include "windowfit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

QMargins frameOf(QWidget *window)
{
    if (window->isVisible() && window->windowHandle()) {
        const QMargins frame = window->windowHandle()->frameMargins();
        if (!frame.isNull())
            return frame;
    }
    // Not shown yet: the title bar and a border as the style draws them.
    const int border = window->style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, window);
    const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    return QMargins(border, title + border, border, border);
}

void fitToScreen(QWidget *window)
{
    const QScreen *screen = window->windowHandle() ? window->windowHandle()->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QMargins frame = frameOf(window);
    const QRect available = screen->availableGeometry();
    const QSize minimum = window->minimumSizeHint().expandedTo(window->minimumSize());
    // Before its first show the window manager places the window: only its size matters then.
    const bool shown = window->isVisible();
    const QRect current =
        shown ? window->geometry() : QRect(available.marginsRemoved(frame).topLeft(), window->size());
    const QRect fitted = fittedWindowGeometry(current, minimum, available, frame);
    if (fitted == current)
        return;
    if (shown)
        window->setGeometry(fitted);
    else
        window->resize(fitted.size());
}

// Fits the window once more after its first show, when its frame is known.
class ShownWatch : public QObject
{
public:
    explicit ShownWatch(QWidget *window) : QObject(window), window(window) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Show) {
            window->removeEventFilter(this);
            QTimer::singleShot(0, window, [window = window] { fitToScreen(window); });
            deleteLater();
        }
        return false;
    }

private:
    QWidget *window;
};

} // namespace

QRect fittedWindowGeometry(const QRect &current, const QSize &minimum, const QRect &available,
                           const QMargins &frame)
{
    const QRect room = available.marginsRemoved(frame);
    const QSize size = current.size().boundedTo(room.size()).expandedTo(minimum);
    QRect fitted(current.topLeft(), size);
    if (fitted == current && room.contains(current))
        return current;
    // Moved only as far as needed, the top left kept on the screen before all else.
    fitted.moveLeft(std::max(room.left(), std::min(fitted.left(), room.right() + 1 - size.width())));
    fitted.moveTop(std::max(room.top(), std::min(fitted.top(), room.bottom() + 1 - size.height())));
    return fitted;
}

void keepWindowOnScreen(QWidget *window)
{
    fitToScreen(window);
    window->installEventFilter(new ShownWatch(window));
}
