#ifndef RECORDLEDGER_H
#define RECORDLEDGER_H

// The rows of table Record: written once, read by the browser and the cash desk, and the card
// numbers they hold.

#include "operationrecord.h"
#include "recordfilter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class StoreConnection;

class RecordLedger
{
public:
    explicit RecordLedger(StoreConnection &store);

    bool insertRecord(const OperationRecord &record);
    // newId, when given, gets the row's id.
    bool insertRow(const OperationRecord &record, qint64 *newId = nullptr, const QString &key = QString(),
                   bool recovered = false);
    int recordCount();
    int stationRowsSince(const QString &station, qint64 stamp);
    RecordRows searchRecords(const QString &keyword, int offset, int count);
    QByteArray nextCardNumber();
    RecordRows filteredRecords(const RecordFilter &filter, int count, int *matching, bool *ok);
    QStringList recordAccounts(bool *ok);
    QStringList recordStations(bool *ok);
    RecordRows recoveredRecords(bool *ok);
    // Waits, on PostgreSQL, until no other transaction issues or records an issue of this number key.
    bool lockCardNumber(const QString &key);
    // Whether a live card with another serial than serial holds the number key; nullopt on an error.
    std::optional<bool> numberHeldByLiveCard(const QString &key, const QString &serial);

private:
    QStringList distinctTexts(const QString &column, bool *ok);

    StoreConnection &m_store;
};

#endif // RECORDLEDGER_H
