#ifndef DAILYREPORT_H
#define DAILYREPORT_H

// The end-of-shift report as an A4 PDF with its fonts embedded: the chosen filters, who printed it
// and when, the totals per operation, the net money taken in, the cancelled cards' balances, the
// card writes still open or unresolved, and a line to sign on. Long content flows onto more pages.

#include "cashtotals.h"
#include "recordfilter.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <QVector>

// A card write of the journal that is not settled yet, as the report lists it.
struct ReportJournalEntry
{
    enum class State
    {
        Open,      // waiting for its card to be read again
        Unresolved // the card matched neither image; an administrator checks it
    };

    QDateTime time; // when the write began
    QString station;
    QString serial; // card serial, hexadecimal
    QString cardNumber;
    QString holder;
    int optType = 0;
    int cardType = 0;
    qint64 amount = 0; // hundredths
    State state = State::Open;
};

struct DailyReport
{
    QDate firstDay;
    QDate lastDay;
    QTimeZone zone;      // of the days and of every time printed
    RecordFilter filter; // operation, account, station and card keyword as chosen
    QString printedBy;   // account
    QDateTime printedAt; // the figures are as of this instant
    CashTotals totals;   // over the filtered rows
    QVector<ReportJournalEntry> journal;
};

// The net money of the entries whose operation moves money.
qint64 journalAmount(const QVector<ReportJournalEntry> &entries);

// Writes the report, replacing fileName only once it is complete; false with *error otherwise.
bool writeDailyReport(const QString &fileName, const DailyReport &report, QString *error = nullptr);

#endif // DAILYREPORT_H
