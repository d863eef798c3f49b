#ifndef SAMPLES_H
#define SAMPLES_H

// One figure measured over several runs, reported as its median and its spread.

#include <QList>
#include <QString>
#include <QtGlobal>

#include <algorithm>

class Samples
{
public:
    void add(double value) { m_values << value; }
    void addNs(qint64 ns) { add(ns / 1e6); }

    bool isEmpty() const { return m_values.isEmpty(); }
    int size() const { return m_values.size(); }

    // The value below which a share q of the samples lie (nearest rank); -1 without samples.
    double quantile(double q) const
    {
        if (m_values.isEmpty())
            return -1;
        QList<double> sorted = m_values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[qBound(0, int(q * (sorted.size() - 1) + 0.5), sorted.size() - 1)];
    }
    double median() const { return quantile(0.5); }

    // "median 40.0 ms  (min 39.0, quartiles 39.7 to 42.4, max 47.0; 15 runs)"
    QString text(const char *unit = "ms") const
    {
        if (m_values.isEmpty())
            return QStringLiteral("no samples");
        return QStringLiteral("median %1 %2  (min %3, quartiles %4 to %5, max %6; %7 runs)")
            .arg(median(), 0, 'f', 1)
            .arg(QLatin1String(unit))
            .arg(quantile(0), 0, 'f', 1)
            .arg(quantile(0.25), 0, 'f', 1)
            .arg(quantile(0.75), 0, 'f', 1)
            .arg(quantile(1), 0, 'f', 1)
            .arg(m_values.size());
    }

private:
    QList<double> m_values;
};

#endif // SAMPLES_H
