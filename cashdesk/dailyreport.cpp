/*
 * Prints a finished set of figures as a PDF; nothing here queries the database or checks the
 * totals against the filter. writeDailyReport opens the file, sets up the PDF writer and painter,
 * and passes drawReport a ReportPages, which keeps the current height y and the page number. Each
 * drawing call moves y down and may start a page, so the order of calls is the order on paper. The
 * target file is replaced only by the commit at the end, after the painter has finished the
 * document.
 */
#include "dailyreport.h"

#include "operationrecord.h"
#include "optstamp.h"

#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>

namespace {

// The station's CJK face (fonts-noto-cjk); Qt embeds the glyphs it uses as a font subset.
const QString kFontFamily = QStringLiteral("Noto Sans CJK SC");
constexpr int kResolution = 300; // dots per inch
constexpr qreal kMarginMm = 15.0;
// A strip taken off the bottom of the text area for the page number.
constexpr qreal kFooterMm = 8.0;
constexpr qreal kCellPaddingMm = 1.2;
const QString kNoAmount = QStringLiteral("—");

// The shares of a table have to add up to 1 for its columns to fill the width that the header fill
// and the row lines span; row does not check this.
struct Column
{
    QString title;
    qreal share; // of the text width
    Qt::Alignment alignment;
};

QFont reportFont(qreal points, bool bold = false)
{
    QFont font(kFontFamily);
    font.setPointSizeF(points);
    font.setBold(bold);
    // Shaping a Latin run swaps digits for glyphs the PDF's text map lacks: "A1B2" would copy as "AB".
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

// Lays text, tables and page breaks out top to bottom on A4 pages, numbering each page.
class ReportPages
{
public:
    // Reads the writer's resolution and page layout, so both must be set before. The painter's
    // origin is the corner inside the margins, hence the area starts at 0,0. A4 with 15 mm margins
    // leaves 180 by 267 mm, of which 259 mm in height remain for content.
    ReportPages(QPdfWriter &writer, QPainter &painter)
        : writer(writer), painter(painter),
          area(QPointF(0, 0), writer.pageLayout().paintRectPixels(writer.resolution()).size())
    {
        area.setBottom(area.bottom() - mm(kFooterMm));
    }

    // Millimetres to device dots: at 300 dots per inch, 25.4 mm are 300 and the 1.2 mm cell
    // padding is about 14.
    qreal mm(qreal millimetres) const { return millimetres * writer.resolution() / 25.4; }

    // The wrapped height is measured before makeRoom, so a line that wraps moves to the next page
    // whole instead of being split. The spacing may carry y past the bottom; the next makeRoom
    // then starts the page.
    void text(const QString &line, const QFont &font, qreal spacingMm = 1.5)
    {
        painter.setFont(font);
        const QRectF bounds =
            painter.boundingRect(QRectF(area.left(), 0, area.width(), area.height()), Qt::TextWordWrap, line);
        makeRoom(bounds.height());
        painter.drawText(QRectF(area.left(), y, area.width(), bounds.height()), Qt::TextWordWrap, line);
        y += bounds.height() + mm(spacingMm);
    }

    void gap(qreal millimetres) { y += mm(millimetres); }

    // Makes sure height fits on the current page, starting a new one when it does not.
    void makeRoom(qreal height)
    {
        // The second test stops a block taller than a page from leaving an empty page behind: at
        // the top of a page it is drawn where it is.
        if (y + height > area.bottom() && y > area.top())
            newPage();
    }

    // The header row comes again at the top of every page the table continues on.
    void table(const QVector<Column> &columns, const QVector<QStringList> &rows, const QFont &font)
    {
        const QFont headerFont = [&font] {
            QFont bold = font;
            bold.setBold(true);
            return bold;
        }();
        // Measured for the writer, not the screen, so the height is in the PDF's dots. The bold
        // font sets the height of all rows, which keeps them even.
        const qreal rowHeight = QFontMetricsF(headerFont, &writer).height() + 2 * mm(kCellPaddingMm);
        // Room for the header and one row, so a header is not left alone at the foot of a page.
        makeRoom(2 * rowHeight);
        row(columns, {}, headerFont, rowHeight, true);
        for (const QStringList &cells : rows) {
            if (y + rowHeight > area.bottom()) {
                newPage();
                row(columns, {}, headerFont, rowHeight, true);
            }
            row(columns, cells, font, rowHeight, false);
        }
        y += mm(2);
    }

    // newPage numbers only the pages it leaves, so the last one gets its number here. Call it
    // once, after all content and before the painter ends.
    void finish() { footer(); }
    int pageCount() const { return page; }

private:
    // The footer has to come before writer.newPage(), after which the painter draws on the next
    // page.
    void newPage()
    {
        footer();
        writer.newPage();
        ++page;
        y = area.top();
    }

    void footer()
    {
        painter.setFont(reportFont(8));
        painter.drawText(QRectF(area.left(), area.bottom(), area.width(), mm(kFooterMm)),
                         Qt::AlignHCenter | Qt::AlignBottom, QStringLiteral("第 %1 页").arg(page));
    }

    // Draws one line of a table at y and moves y below it. Text too long for its cell is cut with
    // an ellipsis, never wrapped, which is what lets table use one fixed height.
    void row(const QVector<Column> &columns, const QStringList &cells, const QFont &font, qreal height,
             bool header)
    {
        painter.setFont(font);
        const QFontMetricsF metrics(font, &writer);
        const qreal padding = mm(kCellPaddingMm);
        if (header)
            painter.fillRect(QRectF(area.left(), y, area.width(), height), QColor(230, 236, 242));
        qreal x = area.left();
        for (int i = 0; i < columns.size(); ++i) {
            const Column &column = columns.at(i);
            const qreal width = column.share * area.width();
            // value(i) gives an empty text for a missing cell, so a short list leaves blanks at
            // the right. Header rows take the column titles and ignore cells.
            const QString textOfCell = header ? column.title : cells.value(i);
            const QRectF cell(x + padding, y, width - 2 * padding, height);
            painter.drawText(cell, column.alignment | Qt::AlignVCenter,
                             metrics.elidedText(textOfCell, Qt::ElideRight, cell.width()));
            x += width;
        }
        painter.setPen(QPen(QColor(160, 160, 160), mm(0.2)));
        painter.drawLine(QPointF(area.left(), y + height), QPointF(area.right(), y + height));
        // Back to black, or the text drawn next would come out in the grey of the line.
        painter.setPen(Qt::black);
        y += height;
    }

    QPdfWriter &writer;
    QPainter &painter;
    QRectF area;
    qreal y = 0;
    int page = 1;
};

QString stateText(ReportJournalEntry::State state)
{
    return state == ReportJournalEntry::State::Unresolved ? QStringLiteral("不符,待管理员核对")
                                                          : QStringLiteral("未核对");
}

// Times go through report.zone as seconds since the epoch, so the printed hours do not depend on
// the zone of the machine.
void drawReport(ReportPages &pages, const DailyReport &report)
{
    const QFont title = reportFont(20, true);
    const QFont heading = reportFont(12, true);
    const QFont body = reportFont(10);
    const QFont small = reportFont(8.5);

    pages.text(QStringLiteral("日结单"), title, 4);
    for (const QString &line : deskChoiceLines(report.firstDay, report.lastDay, report.filter))
        pages.text(line, body);
    pages.text(QStringLiteral("打印账户: %1").arg(report.printedBy), body);
    // A write settled later is recorded with its own time and can still change a day printed here.
    pages.text(
        QStringLiteral("截至 %1").arg(optTimeTextFromStamp(report.printedAt.toSecsSinceEpoch(), report.zone)),
        body, 0.5);
    pages.text(QStringLiteral("截至时间之后补记的操作不含在本单内。"), small, 4);

    pages.text(QStringLiteral("按操作汇总"), heading, 2);
    // An operation that moves no money gets a dash, which keeps it apart from one whose amounts
    // come to zero.
    QVector<QStringList> totalsRows;
    for (const CashTotalsLine &line : cashTotalsLines(report.totals))
        totalsRows << QStringList{line.name, QString::number(line.count),
                                  line.amount ? formatAmount(*line.amount) : kNoAmount};
    pages.table({{QStringLiteral("操作"), 0.5, Qt::AlignLeft},
                 {QStringLiteral("笔数"), 0.2, Qt::AlignRight},
                 {QStringLiteral("金额(元)"), 0.3, Qt::AlignRight}},
                totalsRows, body);
    pages.text(QStringLiteral("净收款: %1 元").arg(formatAmount(report.totals.netAmount)), heading);
    pages.text(QStringLiteral("注销卡余额: %1 元 (注销 %2 张)")
                   .arg(formatAmount(report.totals.cancelledBalances))
                   .arg(report.totals.cancelledCards),
               body);
    pages.text(QStringLiteral("注销管理卡: %1 张").arg(report.totals.cancelledManagerCards), body);
    // These rows are in the record count below but in no operation's line, so this line accounts
    // for the difference. It is left out when there are none.
    if (report.totals.unstamped != 0)
        pages.text(QStringLiteral("时间无法识别：%1条").arg(report.totals.unstamped), body);
    pages.text(QStringLiteral("记录数: %1").arg(report.totals.rowCount), body, 4);

    // The count covers every entry, the amount only those that move money: a recharge of 5000
    // hundredths and a manager card issue with a fee of 2000 print as 2 entries and the amount of
    // 5000.
    pages.text(QStringLiteral("未完成的写卡操作: %1 笔, 金额 %2 元")
                   .arg(report.journal.size())
                   .arg(formatAmount(journalAmount(report.journal))),
               heading, 2);
    if (report.journal.isEmpty()) {
        pages.text(QStringLiteral("无"), body, 4);
    } else {
        QVector<QStringList> journalRows;
        for (const ReportJournalEntry &entry : report.journal) {
            journalRows << QStringList{
                optTimeTextFromStamp(entry.time.toSecsSinceEpoch(), report.zone),
                entry.station,
                entry.serial,
                entry.cardNumber,
                entry.holder,
                operationLineName(entry.optType, entry.cardType),
                carriesMoney(entry.optType, entry.cardType) ? formatAmount(entry.amount) : kNoAmount,
                stateText(entry.state)};
        }
        // The shares add up to 1. One of 0.1 is 18 mm of the 180 mm width, or 15.6 mm for text
        // after the padding on both sides.
        pages.table({{QStringLiteral("时间"), 0.16, Qt::AlignLeft},
                     {QStringLiteral("柜台"), 0.11, Qt::AlignLeft},
                     {QStringLiteral("卡标识"), 0.1, Qt::AlignLeft},
                     {QStringLiteral("卡号"), 0.15, Qt::AlignLeft},
                     {QStringLiteral("持卡人"), 0.1, Qt::AlignLeft},
                     {QStringLiteral("操作"), 0.12, Qt::AlignLeft},
                     {QStringLiteral("金额(元)"), 0.1, Qt::AlignRight},
                     {QStringLiteral("状态"), 0.16, Qt::AlignLeft}},
                    journalRows, small);
        pages.gap(2);
    }

    // gap never starts a page itself, so the 20 mm are claimed first: 8 for the space to sign in
    // and the rest for the line, which stay together.
    pages.makeRoom(pages.mm(20));
    pages.gap(8);
    pages.text(QStringLiteral("签字: ________________"), body);
    pages.finish();
}

// Returns false so that a caller can set the reason and leave in one statement; error may be null.
bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

} // namespace

// Uses the same carriesMoney test as the amount column of the journal table, so the printed sum is
// that of the amounts listed. No entries give 0.
qint64 journalAmount(const QVector<ReportJournalEntry> &entries)
{
    qint64 sum = 0;
    for (const ReportJournalEntry &entry : entries) {
        if (carriesMoney(entry.optType, entry.cardType))
            sum += entry.amount;
    }
    return sum;
}

// QSaveFile writes to a temporary file and discards it when destroyed without a commit, so each
// early return leaves an existing report as it was.
bool writeDailyReport(const QString &fileName, const DailyReport &report, QString *error)
{
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return fail(error, QStringLiteral("无法写入 %1: %2").arg(fileName, file.errorString()));
    {
        // The block destroys the painter and the writer before the commit, so neither still uses
        // the file then.
        QPdfWriter writer(&file);
        writer.setResolution(kResolution);
        writer.setTitle(QStringLiteral("日结单"));
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm),
                                         QPageLayout::Millimeter));
        QPainter painter;
        if (!painter.begin(&writer))
            return fail(error, QStringLiteral("无法生成 PDF %1").arg(fileName));
        ReportPages pages(writer, painter);
        drawReport(pages, report);
        // Ending the painter writes the closing parts of the PDF; the commit must come after it.
        painter.end();
    }
    // An earlier failed write, such as on a full disk, also makes the commit fail, so the drawing
    // code need not check each step.
    if (!file.commit())
        return fail(error, QStringLiteral("无法写入 %1: %2").arg(fileName, file.errorString()));
    return true;
}
