/*
 * Draws one bar per day with Qwt: the constructor builds the plot once, and setDailyAmounts then
 * swaps the samples and refits both axes. Bar i stands at x = i, so the bottom axis counts list
 * indexes and dateLabel turns a tick back into a date through the stored days. The days must
 * therefore be stored before the axis asks for labels, and its cached labels dropped when they
 * change.
 */
#include "dailychart.h"

#include <QPalette>
#include <QVBoxLayout>

#include <qwt_column_symbol.h>
#include <qwt_plot.h>
#include <qwt_plot_barchart.h>
#include <qwt_plot_grid.h>
#include <qwt_plot_marker.h>
#include <qwt_scale_draw.h>
#include <qwt_scale_engine.h>
#include <qwt_scale_widget.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

const QColor kTakenIn(22, 155, 213);
const QColor kPaidOut(213, 62, 22);
constexpr double kBarWidth = 0.7; // of a day
constexpr int kMaxAmountSteps = 8;
constexpr int kRotateLabelsFrom = 15; // days

// For plotting only: -1234 becomes -12.34.
double yuan(qint64 hundredths)
{
    return double(hundredths) / 100.0;
}

class DayScaleDraw : public QwtScaleDraw
{
public:
    explicit DayScaleDraw(std::function<QString(double)> label) : labelOf(std::move(label)) {}
    QwtText label(double value) const override { return labelOf(value); }
    // The labels are kept per tick value; new days under the same ticks need them afresh.
    void forgetLabels() { invalidateCache(); }

private:
    std::function<QString(double)> labelOf;
};

// A tick such as -1e-15, left over from floating-point steps, falls under the 0.005 limit and is
// shown as 0.00.
class AmountScaleDraw : public QwtScaleDraw
{
public:
    QwtText label(double value) const override
    {
        // -0.00 would read as a loss.
        return QString::number(std::abs(value) < 0.005 ? 0.0 : value, 'f', 2);
    }
};

class DailyBars : public QwtPlotBarChart
{
public:
    // Qwt deletes the returned symbol after drawing the bar, so each call has to allocate a new
    // one. A day at exactly 0 gets the taken-in colour.
    QwtColumnSymbol *specialSymbol(int, const QPointF &sample) const override
    {
        const QColor fill = sample.y() < 0 ? kPaidOut : kTakenIn;
        QPalette palette;
        palette.setColor(QPalette::Window, fill);
        palette.setColor(QPalette::Dark, fill.darker(130));
        auto *symbol = new QwtColumnSymbol(QwtColumnSymbol::Box);
        symbol->setFrameStyle(QwtColumnSymbol::Plain);
        symbol->setLineWidth(1);
        symbol->setPalette(palette);
        return symbol;
    }
};

} // namespace

DailyChart::DailyChart(QWidget *parent) : QWidget(parent)
{
    chartPlot = new QwtPlot(this);
    chartPlot->setCanvasBackground(Qt::white);
    chartPlot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("日期"));
    chartPlot->setAxisTitle(QwtPlot::yLeft, QStringLiteral("净收款(元)"));
    // The plot takes over the scale draw. Its callback reads the days through this at each
    // request, so new days need no new scale draw.
    chartPlot->setAxisScaleDraw(QwtPlot::xBottom,
                                new DayScaleDraw([this](double index) { return dateLabel(index); }));
    chartPlot->setAxisScaleDraw(QwtPlot::yLeft, new AmountScaleDraw);
    chartPlot->setAxisMaxMinor(QwtPlot::xBottom, 0);

    auto *grid = new QwtPlotGrid;
    grid->enableX(false);
    grid->setMajorPen(QColor(220, 220, 220), 0, Qt::DotLine);
    grid->attach(chartPlot);

    auto *zeroLine = new QwtPlotMarker;
    zeroLine->setLineStyle(QwtPlotMarker::HLine);
    zeroLine->setLinePen(Qt::black, 0);
    zeroLine->setYValue(0.0);
    zeroLine->attach(chartPlot);

    barChart = new DailyBars;
    // With this policy the hint is a width in axis units: the bar of index 3 covers 2.65 to 3.35,
    // whatever the widget's size.
    barChart->setLayoutPolicy(QwtPlotAbstractBarChart::ScaleSamplesToAxes);
    barChart->setLayoutHint(kBarWidth);
    barChart->setBaseline(0.0);
    barChart->attach(chartPlot);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(chartPlot);

    setDailyAmounts({});
}

void DailyChart::setDailyAmounts(const QVector<DailyAmount> &newDays)
{
    days = newDays;
    QVector<QPointF> samples;
    // Both start at 0 so that the range includes the baseline: amounts of 50 and 80 give 0 to 80.
    // They end up equal only when every amount is 0 or there are no days.
    double lowest = 0.0;
    double highest = 0.0;
    for (int i = 0; i < days.size(); ++i) {
        const double amount = yuan(days.at(i).amount);
        samples.append(QPointF(i, amount));
        lowest = std::min(lowest, amount);
        highest = std::max(highest, amount);
    }
    barChart->setSamples(samples);

    // At least one slot, or an empty list would give an axis of no width. The half unit at each
    // end leaves room for the outer bars. 31 days give a step of ceil(31 / 12) = 3, a label on
    // every third day.
    const int count = std::max(1, int(days.size()));
    const double dayStep = std::ceil(double(count) / kMaxDateLabels);
    chartPlot->setAxisScale(QwtPlot::xBottom, -0.5, count - 0.5, dayStep);
    static_cast<DayScaleDraw *>(chartPlot->axisScaleDraw(QwtPlot::xBottom))->forgetLabels();
    // With as many days as before the ticks stay the same, so the axis is repainted and laid out
    // explicitly for the new texts.
    chartPlot->axisWidget(QwtPlot::xBottom)->update();
    chartPlot->updateLayout();
    const bool rotate = days.size() >= kRotateLabelsFrom;
    chartPlot->setAxisLabelRotation(QwtPlot::xBottom, rotate ? -45.0 : 0.0);
    chartPlot->setAxisLabelAlignment(QwtPlot::xBottom, rotate ? Qt::AlignLeft | Qt::AlignBottom
                                                              : Qt::AlignHCenter | Qt::AlignBottom);

    // Round outward to whole steps; the axis always shows zero.
    if (lowest == highest)
        highest = 1.0;
    // autoScale changes lowest, highest and the step in place; all three go to the axis together
    // so that its ends fall on ticks.
    double amountStep = 0.0;
    chartPlot->axisScaleEngine(QwtPlot::yLeft)->autoScale(kMaxAmountSteps, lowest, highest, amountStep);
    chartPlot->setAxisScale(QwtPlot::yLeft, lowest, highest, amountStep);
    chartPlot->replot();
}

// A tick within a millionth of a whole number counts as that index; 2.5, -1 or an index past the
// last day gives no text. With no days every index fails the range test, so constFirst and
// constLast are not reached on an empty list.
QString DailyChart::dateLabel(double index) const
{
    const double whole = std::round(index);
    if (std::abs(index - whole) > 1e-6 || whole < 0 || whole >= days.size())
        return QString();
    const QDate day = days.at(int(whole)).day;
    // The days are in order, so comparing the two ends is enough to know whether the year can be
    // left out.
    const bool oneYear = days.constFirst().day.year() == days.constLast().day.year();
    return day.toString(oneYear ? QStringLiteral("M/d") : QStringLiteral("yyyy/M/d"));
}
