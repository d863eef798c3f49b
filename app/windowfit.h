#ifndef WINDOWFIT_H
#define WINDOWFIT_H

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

// Where a window of geometry current (its client area) goes on a screen whose available area is
// available, its frame adding frame around it: as it is when the whole frame fits; otherwise
// shrunk and moved until it does, though never below minimum (what its texts need).
QRect fittedWindowGeometry(const QRect &current, const QSize &minimum, const QRect &available,
                           const QMargins &frame);

// Fits window to its screen now, with the style's guess of the frame, and again once shown, with
// the frame the window manager gave it.
void keepWindowOnScreen(QWidget *window);

#endif // WINDOWFIT_H
