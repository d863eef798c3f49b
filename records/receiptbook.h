#ifndef RECEIPTBOOK_H
#define RECEIPTBOOK_H

// A counter's receipts of what a shared PostgreSQL store committed for it: the journal entries it
// opened and the rows and traces it closed them with, each by entry key and store identity, in a
// small SQLite file of its own beside its settings. A promotion that lost commits, or a restore from
// an older dump, is made whole from them at the next connection. Lives on the store thread.

#include "recorddatabase.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>

// What one check of the receipts against the store found and did.
struct ReceiptCheck
{
    bool ok = false;
    int entries = 0;     // entry keys with receipts of the last kKeepDays for the connected store
    int records = 0;     // rows written back
    int traces = 0;      // traces written back
    int resolutions = 0; // resolutions written back
    int closed = 0;      // entries that came back open without their close, closed with it
    int reopened = 0;    // open entries the store lost, opened again
    int failed = 0;      // receipts that could not be written back
    // The book does not fit the store: receipts of other stores only, or none at all while the store
    // holds this counter's rows of the same days (the file was deleted or swapped).
    bool mismatch = false;

    int written() const { return records + traces + resolutions + closed + reopened; }
    // One line for the log.
    QString text() const;
};
Q_DECLARE_METATYPE(ReceiptCheck)

class ReceiptBook : public QObject
{
    Q_OBJECT

public:
    static constexpr int kKeepDays = 30;
    static constexpr char kFileName[] = "receipts.db";

    // clock: the station's; the machine's when empty.
    explicit ReceiptBook(const QString &file, std::function<QDateTime()> clock = {},
                         QObject *parent = nullptr);
    ~ReceiptBook() override;
    ReceiptBook(const ReceiptBook &) = delete;
    ReceiptBook &operator=(const ReceiptBook &) = delete;

    // What the status bar and the log pane say when a receipt cannot be written.
    static QString failedText();
    // What they say when the book does not fit the store.
    static QString mismatchText();
    // The rows keep() writes for an entry: its kinds ("opened", "recorded", "traced", "resolved")
    // and their bodies.
    static QList<QPair<QString, QString>> rowBodies(const RecordDatabase::KeptEntry &kept);
    // One row of the file into the entry of its key, which at finds in entries. The file is one that
    // every operator can write: any text, any JSON, numbers of any size.
    static void takeRow(QList<RecordDatabase::KeptEntry> *entries, QHash<QString, int> *at,
                        const QString &key, const QString &kind, const QString &body);

    QString file() const { return m_file; }
    // Keeps what one commit wrote for the store named storeIdentity. False, with a log line and
    // keepFailed, when it cannot be written; the store's rows stand either way.
    bool keep(const QString &storeIdentity, const RecordDatabase::KeptEntry &kept);
    // Receipts of the last kKeepDays kept for stores other than storeIdentity; -1 on an error.
    int otherStores(const QString &storeIdentity);
    // The receipts of the last kKeepDays for that store, one per entry key, oldest first.
    QList<RecordDatabase::KeptEntry> recent(const QString &storeIdentity, bool *ok);
    // Removes the receipts older than kKeepDays; how many, or -1 on an error.
    int prune();
    // Prunes, then writes back to the connected store what it lost of this book's receipts for it,
    // and logs how many of each.
    ReceiptCheck check(RecordDatabase &db);
    QString lastError() const { return m_lastError; }

signals:
    void keepFailed(const QString &error);

private:
    bool ready();
    QDateTime now() const;
    qint64 oldestKept() const;
    bool failed(const QString &what, const QString &error);

    QString m_file;
    std::function<QDateTime()> m_clock;
    QString m_connection;
    bool m_ready = false;
    QString m_lastError;
};

#endif // RECEIPTBOOK_H
