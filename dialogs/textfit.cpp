/*
 * Measures texts in a given font and turns the result into widget sizes. The widest-text helpers
 * build a worst-case sample, and lineEditWidth() adds what surrounds the text in a line edit.
 * reserveTextWidth() then applies that as a minimum; nothing is cached, so a later font change
 * needs a new call.
 */
#include "textfit.h"

#include <QLineEdit>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QtMath>

namespace {

// QLineEdit keeps this much room between its contents rectangle and the text, on either side.
constexpr int kLineEditTextMargin = 2;
constexpr int kCursorWidth = 1;

QString printableAscii()
{
    QString characters;
    for (char c = 0x20; c < 0x7F; ++c)
        characters.append(QLatin1Char(c));
    return characters;
}

} // namespace

int textWidth(const QFont &font, const QString &text)
{
    // Fractional advances add up past the rounded integer width.
    return qCeil(QFontMetricsF(font).horizontalAdvance(text));
}

QString widestText(const QFontMetrics &metrics, const QString &characters, int count)
{
    // The check also guards at(0) below, which needs at least one character.
    if (characters.isEmpty() || count <= 0)
        return QString();
    QChar widest = characters.at(0);
    for (const QChar c : characters) {
        if (metrics.horizontalAdvance(c) > metrics.horizontalAdvance(widest))
            widest = c;
    }
    return QString(count, widest);
}

QString withWidestDigits(const QFontMetrics &metrics, const QString &text)
{
    const QChar digit = widestText(metrics, QStringLiteral("0123456789"), 1).at(0);
    QString result = text;
    for (QChar &c : result) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            c = digit;
    }
    return result;
}

// A byteCount of 5 compares five copies of the widest ASCII character with two Chinese ones, since
// the odd byte cannot hold a third.
QString widestGbkText(const QFontMetrics &metrics, int byteCount)
{
    // All full-width Chinese characters share one advance; a few stand for them.
    return widestOf(metrics, {widestText(metrics, printableAscii(), byteCount),
                              widestText(metrics, QStringLiteral("汉字國鑫"), byteCount / 2)});
}

QString widestOf(const QFontMetrics &metrics, const QStringList &texts)
{
    // Starts empty, so an empty list gives an empty string; between equal widths the earlier text
    // stays.
    QString widest;
    for (const QString &text : texts) {
        if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest))
            widest = text;
    }
    return widest;
}

QStyleOptionFrame lineEditFrameOption(const QLineEdit *edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->contentsRect();
    option.lineWidth =
        edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    return option;
}

int lineEditWidth(QLineEdit *edit, const QString &text)
{
    // A style sheet may set the font; polishing applies it before edit->font() is measured.
    edit->ensurePolished();
    const QMargins textMargins = edit->textMargins();
    const QMargins contentsMargins = edit->contentsMargins();
    const int width = textWidth(edit->font(), text) + 2 * kLineEditTextMargin + kCursorWidth +
                      textMargins.left() + textMargins.right() + contentsMargins.left() +
                      contentsMargins.right();

    const QStyleOptionFrame option = lineEditFrameOption(edit);
    return edit->style()
        ->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, edit->sizeHint().height()), edit)
        .width();
}

void reserveTextWidth(QLineEdit *edit, const QString &text)
{
    // With qMax, calls for several texts settle on the widest, and a larger minimum set elsewhere
    // stays.
    edit->setMinimumWidth(qMax(edit->minimumWidth(), lineEditWidth(edit, text)));
}

void growToSizeHint(QWidget *widget)
{
    widget->ensurePolished();
    // expandedTo() takes the larger value of each dimension separately, so neither width nor
    // height shrinks.
    widget->resize(widget->size().expandedTo(widget->sizeHint()));
}
