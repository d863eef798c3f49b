#ifndef TEXTFIT_H
#define TEXTFIT_H

// Sizing widgets for the longest texts they must show whole, measured in the widget's own font,
// so that a larger or CJK font widens them instead of cutting their texts.

#include <QFontMetrics>
#include <QString>
#include <QStyleOptionFrame>

class QLineEdit;
class QWidget;

// Width of text in font, rounded up.
int textWidth(const QFont &font, const QString &text);
// count copies of whichever of characters is widest.
QString widestText(const QFontMetrics &metrics, const QString &characters, int count);
// text with every decimal digit replaced by the widest one.
QString withWidestDigits(const QFontMetrics &metrics, const QString &text);
// The widest text that fits in byteCount GBK bytes: single-byte ASCII or two-byte Chinese.
QString widestGbkText(const QFontMetrics &metrics, int byteCount);
// The widest of texts.
QString widestOf(const QFontMetrics &metrics, const QStringList &texts);

// The frame option a line edit's style draws it with.
QStyleOptionFrame lineEditFrameOption(const QLineEdit *edit);
// Width edit needs to show text whole between its frame and margins.
int lineEditWidth(QLineEdit *edit, const QString &text);
// Raises the minimum width of edit so that text shows whole between its frame and margins.
void reserveTextWidth(QLineEdit *edit, const QString &text);
// Grows a widget placed without a layout to its size hint, keeping its position.
void growToSizeHint(QWidget *widget);

#endif // TEXTFIT_H
