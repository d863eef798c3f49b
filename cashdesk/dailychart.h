#ifndef DAILYCHART_H
#define DAILYCHART_H

// The net money taken in per day as bars: one bar per day of the range, labelled with its date,
// amounts in currency units; a day that paid out more than it took in goes below the axis.

#include "cashtotals.h"

#include <QVector>
#include <QWidget>

class QwtPlot;
class QwtPlotBarChart;

class DailyChart : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxDateLabels = 12;

    explicit DailyChart(QWidget *parent = nullptr);

    // Days in order, without gaps, as queryDailyNetAmounts gives them.
    void setDailyAmounts(const QVector<DailyAmount> &days);
    QVector<DailyAmount> dailyAmounts() const { return days; }

    // The date label under bar index, empty between bars.
    QString dateLabel(double index) const;

    QwtPlot *plot() const { return chartPlot; }
    QwtPlotBarChart *bars() const { return barChart; }

private:
    QVector<DailyAmount> days;
    QwtPlot *chartPlot = nullptr;
    QwtPlotBarChart *barChart = nullptr;
};

#endif // DAILYCHART_H
