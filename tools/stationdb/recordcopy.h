#ifndef RECORDCOPY_H
#define RECORDCOPY_H

// Moves an existing station onto a record store: copies the records and the journal entries of its
// old SQLite file, once. What was copied is kept in the store's table CopyMap by (station, table,
// id in the file), so running it again copies only what is new.

#include <QSet>
#include <QString>
#include <QStringList>

class RecordDatabase;

struct CopyCounts
{
    int records = 0;
    int recordsAlreadyThere = 0;
    int entries = 0;
    int entriesAlreadyThere = 0;
    int entriesRefused = 0;        // the card has an open entry in the store already
    int oddAmounts = 0;            // copied records whose amount text is not a whole number
    QStringList oddAmountExamples; // "id in the file: text", the first few
};

class RecordCopy
{
public:
    // station names the file's counter in the copied rows that carry none and in CopyMap.
    RecordCopy(RecordDatabase *target, const QString &station);

    bool copyFrom(const QString &sqliteFile, CopyCounts *counts);
    QString lastError() const { return m_lastError; }

private:
    bool copyRecords(const QString &source, CopyCounts *counts);
    bool copyEntries(const QString &source, CopyCounts *counts);
    bool readCopied(const QString &table, QSet<qint64> *ids);
    bool remember(const QString &table, qint64 sourceId, qint64 targetId);
    bool fail(const QString &text);

    RecordDatabase *m_target;
    QString m_station;
    QString m_lastError;
};

#endif // RECORDCOPY_H
