#ifndef PDFREADBACK_H
#define PDFREADBACK_H

// Reads a written PDF back as text with poppler's tools and matches its lines, as a person reads
// the page.

#include <QFont>
#include <QProcess>
#include <QRawFont>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>

inline QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Text as the report's font draws it. The font gives one glyph to several characters (日 and the
// radical ⽇, 户 and 戶), and the PDF's text map names the lowest of them; a reader cannot tell
// them apart on the page, so neither does the test: each such character becomes its glyph.
inline QString asDrawn(const QString &text)
{
    static const QRawFont font = QRawFont::fromFont(QFont(QStringLiteral("Noto Sans CJK SC")));
    constexpr uint kFirstCjk = 0x2E80;
    constexpr uint kGlyphPlane = 0xF0000; // private use
    QVector<uint> points = text.toUcs4();
    for (uint &point : points) {
        if (point < kFirstCjk)
            continue;
        const QVector<quint32> glyphs = font.glyphIndexesForString(QString::fromUcs4(&point, 1));
        if (glyphs.size() == 1 && glyphs.first() != 0)
            point = kGlyphPlane + glyphs.first();
    }
    return QString::fromUcs4(points.constData(), points.size());
}

inline bool showsLine(const QString &text, const QString &pattern)
{
    const QRegularExpression expression(asDrawn(pattern), QRegularExpression::MultilineOption);
    return expression.isValid() && expression.match(asDrawn(text)).hasMatch();
}

#endif // PDFREADBACK_H
