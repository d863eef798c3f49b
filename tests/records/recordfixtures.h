#ifndef RECORDFIXTURES_H
#define RECORDFIXTURES_H

// Small builders for the record tests: records, seeded stores and a log catcher.

#include "databasehelper.h"
#include "operationrecord.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <cstdio>

inline OperationRecord recordFor(const QString &cardId, quint8 optType = Recharge,
                                 const QString &pararm = QStringLiteral("5000"))
{
    OperationRecord record;
    record.phyId = QStringLiteral("A1B2C3D4");
    record.cardId = cardId;
    record.userName = QStringLiteral("张三");
    record.CardType = 0x11;
    record.money = 12345;
    record.CreateTime = QStringLiteral("2024/3/5 09:07");
    record.phone = QStringLiteral("13800138000");
    record.idNum = QStringLiteral("110101199003071234");
    record.usePaswd = 1;
    record.optType = optType;
    record.pararm = pararm;
    record.optTime = QStringLiteral("2024/3/6 10:15");
    return record;
}

// Inserts count records with card numbers prefix1, prefix2, ... in one transaction, made at
// optStamp (0: unknown).
inline bool seedRecords(int count, const QString &prefix = QStringLiteral("880"), qint64 optStamp = 0)
{
    DatabaseHelper *store = DatabaseHelper::instance();
    QSqlDatabase db = QSqlDatabase::database();
    db.transaction();
    for (int i = 1; i <= count; ++i) {
        OperationRecord record = recordFor(prefix + QString::number(i));
        record.optStamp = optStamp;
        if (!store->insertRecord(record)) {
            db.rollback();
            return false;
        }
    }
    return db.commit();
}

// Runs one statement on a connection of its own to the store's file and returns the first column
// of every row.
inline QVariantList queryFile(const QString &file, const QString &sql)
{
    QVariantList values;
    const QString name = QStringLiteral("readback");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql)) {
                while (query.next())
                    values << query.value(0);
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return values;
}

// Keeps every diagnostic message of the code under test; warnings still reach stderr.
class LogCatcher
{
public:
    static QStringList &messages()
    {
        static QStringList list;
        return list;
    }
    static void install() { qInstallMessageHandler(&LogCatcher::handle); }
    static bool contains(const QString &text)
    {
        for (const QString &line : messages()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        messages() << text;
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
};

#endif // RECORDFIXTURES_H
