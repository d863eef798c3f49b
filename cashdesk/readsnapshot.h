#ifndef READSNAPSHOT_H
#define READSNAPSHOT_H

#include <QSqlDatabase>

// While it lives, the statements on its connection read one state of the store, so that figures
// read one after the other agree however busy the store is: a read-only transaction, repeatable
// read on PostgreSQL (on SQLite one transaction reads one state already).
class ReadSnapshot
{
public:
    explicit ReadSnapshot(QSqlDatabase db);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

    // False when the transaction could not begin; the reads then fail as well, or disagree.
    bool isOpen() const { return open; }

private:
    QSqlDatabase db;
    bool open = false;
};

#endif // READSNAPSHOT_H
