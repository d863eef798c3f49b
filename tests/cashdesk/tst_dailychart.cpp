/*
 * Feeds day and amount lists to a DailyChart and reads the result back from its Qwt plot as bar
 * samples, tick labels, axis ranges and painted pixels. Amounts go in as hundredths and are
 * expected on the plot divided by 100, with the day's index as the x value. The data-driven test
 * renders into an image without showing the widget, while the loss test needs an exposed window
 * because it samples the canvas. Each test builds its own charts, so the tests do not depend on
 * each other's order.
 */
#include "dailychart.h"

#include <QImage>
#include <QTest>

#include <qwt_plot.h>
#include <qwt_plot_barchart.h>
#include <qwt_plot_renderer.h>
#include <qwt_scale_div.h>
#include <qwt_scale_draw.h>
#include <qwt_scale_widget.h>

#include <algorithm>

// The macro specialises a Qt template, so it has to stand outside the namespaces and ahead of the
// type's use as a test column.
Q_DECLARE_METATYPE(QVector<qint64>)

namespace {

// Gives the amounts consecutive calendar days. addDays carries over month and year ends:
// 2026-12-31 with two amounts yields that day and 2027-01-01.
QVector<DailyAmount> daysFrom(const QDate &first, const QVector<qint64> &amounts)
{
    QVector<DailyAmount> days;
    for (int i = 0; i < amounts.size(); ++i)
        days.append({first.addDays(i), amounts.at(i)});
    return days;
}

QStringList majorTickLabels(const DailyChart &chart)
{
    // Asks the chart for the text at each major tick, so the test sees the labels without reading
    // painted text.
    QStringList labels;
    for (const double tick : chart.plot()->axisScaleDiv(QwtPlot::xBottom).ticks(QwtScaleDiv::MajorTick))
        labels << chart.dateLabel(tick);
    return labels;
}

} // namespace

class TestDailyChart : public QObject
{
    Q_OBJECT

private slots:
    void plotHoldsOneBarPerDay_data();
    void plotHoldsOneBarPerDay();
    void lossesAreDrawnBelowTheAxis();
    void refilledChartDrawsItsNewDates();
};

void TestDailyChart::plotHoldsOneBarPerDay_data()
{
    QTest::addColumn<QDate>("first");
    QTest::addColumn<QVector<qint64>>("amounts"); // hundredths
    QTest::addColumn<QStringList>("labels");      // under the major ticks

    QTest::newRow("days with a loss") << QDate(2026, 10, 23) << QVector<qint64>{4000, 15000, -500, 850, 0}
                                      << QStringList{"10/23", "10/24", "10/25", "10/26", "10/27"};
    QTest::newRow("one day with cents") << QDate(2026, 9, 1) << QVector<qint64>{12345} << QStringList{"9/1"};
    QTest::newRow("nothing taken in")
        << QDate(2026, 9, 1) << QVector<qint64>{0, 0, 0} << QStringList{"9/1", "9/2", "9/3"};
    QTest::newRow("across the new year")
        << QDate(2026, 12, 31) << QVector<qint64>{-99, 101} << QStringList{"2026/12/31", "2027/1/1"};
    // The parentheses matter: 31 copies of 2500, where braces would make two elements. Ticks at 0,
    // 3, ... 30 give 11 labels, the last one on the last day.
    QTest::newRow("a month, every third day labelled")
        << QDate(2026, 3, 1) << QVector<qint64>(31, 2500)
        << QStringList{"3/1", "3/4", "3/7", "3/10", "3/13", "3/16", "3/19", "3/22", "3/25", "3/28", "3/31"};
    // Without days one tick is still expected, with an empty label.
    QTest::newRow("no days") << QDate(2026, 9, 1) << QVector<qint64>{} << QStringList{""};
}

void TestDailyChart::plotHoldsOneBarPerDay()
{
    QFETCH(QDate, first);
    QFETCH(QVector<qint64>, amounts);
    QFETCH(QStringList, labels);

    DailyChart chart;
    chart.setDailyAmounts(daysFrom(first, amounts));

    const QwtPlotBarChart *bars = chart.bars();
    QCOMPARE(int(bars->dataSize()), amounts.size());
    for (int i = 0; i < amounts.size(); ++i)
        QCOMPARE(bars->sample(i), QPointF(i, amounts.at(i) / 100.0));
    QCOMPARE(majorTickLabels(chart), labels);
    QVERIFY(labels.size() <= DailyChart::kMaxDateLabels);

    const QwtInterval xAxis = chart.plot()->axisInterval(QwtPlot::xBottom);
    QCOMPARE(xAxis.minValue(), -0.5);
    // Each bar has a slot one unit wide around its index, so five days span -0.5 to 4.5. With no
    // days the axis keeps one slot, -0.5 to 0.5.
    QCOMPARE(xAxis.maxValue(), std::max(1, amounts.size()) - 0.5);
    // The amount axis holds every bar and zero; it goes below zero only for a loss.
    const QwtInterval yAxis = chart.plot()->axisInterval(QwtPlot::yLeft);
    // On an empty vector min_element returns the end iterator, which must not be dereferenced.
    const qint64 lowest = amounts.isEmpty() ? 0 : *std::min_element(amounts.cbegin(), amounts.cend());
    const qint64 highest = amounts.isEmpty() ? 0 : *std::max_element(amounts.cbegin(), amounts.cend());
    QVERIFY(yAxis.maxValue() > 0);
    QVERIFY(yAxis.minValue() <= std::min<qint64>(lowest, 0) / 100.0);
    QVERIFY(yAxis.maxValue() >= highest / 100.0);
    // Compares two truth values, so it checks both directions. Together with the bound above, a
    // range without losses must start at exactly zero.
    QCOMPARE(yAxis.minValue() < 0, lowest < 0);
    QCOMPARE(chart.plot()->axisTitle(QwtPlot::xBottom).text(), QStringLiteral("日期"));
    QCOMPARE(chart.plot()->axisTitle(QwtPlot::yLeft).text(), QStringLiteral("净收款(元)"));
    const QwtScaleDraw *amountDraw = chart.plot()->axisScaleDraw(QwtPlot::yLeft);
    QCOMPARE(amountDraw->label(12.5).text(), QStringLiteral("12.50"));

    QImage image(640, 360, QImage::Format_ARGB32);
    // Starting from full transparency, any sampled pixel with alpha must have been painted by the
    // renderer.
    image.fill(Qt::transparent);
    QwtPlotRenderer().renderTo(chart.plot(), image);
    int painted = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4)
            painted += qAlpha(image.pixel(x, y)) != 0;
    }
    QVERIFY(painted > 0);
}

void TestDailyChart::lossesAreDrawnBelowTheAxis()
{
    DailyChart chart;
    chart.resize(480, 320);
    chart.setDailyAmounts(daysFrom(QDate(2026, 9, 1), {10000, -5000}));
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    // Redraws once the window is exposed, so that the grabbed canvas and the scale maps describe
    // the same layout.
    chart.plot()->replot();

    const QImage canvas = chart.plot()->canvas()->grab().toImage();
    const QwtScaleMap xMap = chart.plot()->canvasMap(QwtPlot::xBottom);
    const QwtScaleMap yMap = chart.plot()->canvasMap(QwtPlot::yLeft);
    const auto colourAt = [&](double index, double amount) {
        return QColor(canvas.pixel(qRound(xMap.transform(index)), qRound(yMap.transform(amount))));
    };
    // The probes sit halfway along the bars: 10000 hundredths reach 100, probed at 50, and -5000
    // reach -50, probed at -25. Comparing red with blue leaves the exact shades open.
    const QColor takenIn = colourAt(0, 50);
    const QColor paidOut = colourAt(1, -25);
    QVERIFY2(takenIn.blue() > takenIn.red(), qPrintable(takenIn.name()));
    QVERIFY2(paidOut.red() > paidOut.blue(), qPrintable(paidOut.name()));
    // Nothing above the axis on the losing day, nothing below it on the other.
    QCOMPARE(colourAt(1, 25), QColor(Qt::white));
    QCOMPARE(colourAt(0, -25), QColor(Qt::white));
}

// A chart that showed no days, then one (as the cash desk's first search fills it), draws the
// day's date as a chart given that day at once does: no label is kept from before.
void TestDailyChart::refilledChartDrawsItsNewDates()
{
    const QVector<DailyAmount> day = daysFrom(QDate(2026, 12, 16), {10000});
    DailyChart atOnce;
    atOnce.setDailyAmounts(day);
    DailyChart refilled;
    // The axis widget's size hint depends on its tick labels, so it shows a stale label without a
    // look at pixels.
    const auto dateAxis = [](const DailyChart &chart) {
        return chart.plot()->axisWidget(QwtPlot::xBottom)->minimumSizeHint();
    };
    const QSize empty = dateAxis(refilled);
    refilled.setDailyAmounts(day);
    QCOMPARE(dateAxis(refilled), dateAxis(atOnce));
    // Equal hints alone would also pass if neither chart had a date label; the growth over the
    // empty axis rules that out.
    QVERIFY(dateAxis(refilled).height() > empty.height());
}

QTEST_MAIN(TestDailyChart)
#include "tst_dailychart.moc"
