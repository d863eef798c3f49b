#ifndef RECORDSCHEMA_H
#define RECORDSCHEMA_H

// The store's tables as numbered migrations, one statement list per driver with the same meaning,
// and the few SQL fragments that SQLite and PostgreSQL spell differently.

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <functional>

struct Migration
{
    int version;
    QStringList sqlite;
    QStringList postgres;
    // Runs after the statements, in the same transaction, for what SQL alone cannot compute; false
    // with *error rolls the migration back.
    std::function<bool(QSqlDatabase db, QString *error)> after = {};

    const QStringList &statements(bool postgresDriver) const { return postgresDriver ? postgres : sqlite; }
};

namespace RecordSchema {

// In order, from 1; a database records in SchemaVersion each one that has run.
const QList<Migration> &migrations();
int latestVersion();

// Run first in every migration transaction, so two stations starting on an empty store at once
// create it once.
extern const char kCreateVersionTable[];

// Rows read per round when an empty optStamp is filled from optTime.
inline constexpr int kStampFillBatch = 2000;

// Fills the empty optStamp of every row of Record, Resolution and PendingWrite from its optTime
// read as local time in zone; rows whose optTime cannot be read keep it empty. Counts go to
// *filled and *unparsed. The only change the history tables accept.
bool fillOptStamps(QSqlDatabase db, const QTimeZone &zone, qint64 *filled, qint64 *unparsed, QString *error);

// What the counters' role may run on a table of a shared PostgreSQL store; a table not listed gets
// nothing. The owner role owns them all.
struct TableGrant
{
    const char *table;
    const char *statements;
};
const QList<TableGrant> &counterGrants();

// Records whose amount text is not a whole number of hundredths, so their "amount" is empty.
struct OddAmounts
{
    qint64 count = 0;
    QStringList examples; // "id: text", the first few by id
};
inline constexpr int kOddAmountExamples = 20;
bool findOddAmounts(QSqlDatabase db, OddAmounts *odd, QString *error);
// The SQL of Record's "amount": hundredths as a whole number when the text is one (an optional
// sign, at most 18 digits, blanks around), else null, so a typed amount neither fails a sum nor
// loses its decimals.
QString wholeAmountSql(bool postgres, const QString &text);
// The same check for text about to be stored.
bool isWholeAmount(const QString &text);

} // namespace RecordSchema

// Spellings that differ between the drivers; identifiers are always double-quoted, which both take.
class SqlDialect
{
public:
    explicit SqlDialect(bool postgres) : pg(postgres) {}

    bool isPostgres() const { return pg; }
    // Lower case for ASCII letters only, as SQLite's lower() does.
    QString lowerAscii(const QString &expression) const;
    // A card number's comparison key: ASCII lower case without leading zeros. Indexed in Record.
    QString cardNumberKey(const QString &column) const;
    // True when the text is one or more hexadecimal digits.
    QString isHexDigits(const QString &expression) const;
    // A row of Record or PendingWrite whose card number is unique among live cards and counts
    // towards the next proposed number. The same text in the index and the queries it serves.
    QString numberedCard() const;
    // Byte order for sorting text.
    QString byteOrder(const QString &expression) const;

private:
    bool pg;
};

// The key SqlDialect::cardNumberKey computes, for a number given by the caller.
QString cardNumberKey(const QString &number);

#endif // RECORDSCHEMA_H
