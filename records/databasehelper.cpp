#include "databasehelper.h"

#include "stationpaths.h"
#include "writejournal.h"

#include <QFile>
#include <QDebug>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

DatabaseHelper *theInstance = nullptr;
QString folderOverride;

const char kCreateTable[] =
    "create table if not exists Record ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,"
    "'phyId' varchar(8) NOT NULL,'cardId' varchar(16),'userName' varchar(16),'CardType' char,"
    "'money' INTEGER,'CreateTime' TEXT,'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,"
    "'paswd' TEXT,'optType' char,'pararm' TEXT,'optTime' TEXT)";

const char kInsert[] = "insert into Record(phyId,cardId,userName,CardType,money,CreateTime,phone,idNum,"
                       "usePaswd,paswd,optType,pararm,optTime) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The keyword is matched literally: its LIKE wildcards and the escape character are escaped.
const char kSearch[] =
    "select * from Record where cardId like ? escape '\\' order by id desc limit ? offset ?";

QString likePattern(const QString &keyword)
{
    QString escaped;
    escaped.reserve(keyword.size() + 2);
    escaped += QLatin1Char('%');
    for (const QChar c : keyword) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    escaped += QLatin1Char('%');
    return escaped;
}

} // namespace

DatabaseHelper *DatabaseHelper::instance()
{
    if (!theInstance)
        theInstance = new DatabaseHelper;
    return theInstance;
}

void DatabaseHelper::releaseInstance()
{
    delete theInstance;
    theInstance = nullptr;
}

void DatabaseHelper::setFolderOverride(const QString &folder)
{
    folderOverride = folder;
}

DatabaseHelper::DatabaseHelper()
{
    const StationPaths paths = StationPaths::active();
    QString folder = folderOverride.isEmpty() ? paths.databaseDir() : folderOverride;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    QDir dir(folder);
    if (!dir.exists())
        dir.mkpath(QStringLiteral("."));
    dbFilePath = folder + QStringLiteral("database.db");
    const bool creating = !QFile::exists(dbFilePath);

    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(dbFilePath);
    if (!db.open()) {
        qDebug() << "sqlite open error.";
        qDebug() << db.lastError().text();
    } else if (creating) {
        // SQLite makes the file 0644 less the creation mask; the station's group must write it too.
        paths.setCreatedMode(dbFilePath);
    }

    QSqlQuery create(db);
    const bool recordReady = create.exec(QString::fromLatin1(kCreateTable));
    if (!recordReady)
        qDebug() << "create table Table_Record error.\r\n";
    schemaReady = db.isOpen() && recordReady && WriteJournal::createTable(db);
    qDebug() << "sqlite init.";
}

DatabaseHelper::~DatabaseHelper()
{
    qDebug() << "database close.";
    const QString connection = db.connectionName();
    if (db.isOpen())
        db.close();
    // Every query is gone by now; dropping the last handle lets the connection be removed,
    // so a later instance() can register it afresh.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection);
}

bool DatabaseHelper::isOpen() const
{
    return db.isOpen();
}

bool DatabaseHelper::insertRecord(const OperationRecord &record)
{
    QSqlQuery query(db);
    if (!query.prepare(QString::fromLatin1(kInsert))) {
        qDebug() << "prepare error.";
        return false;
    }
    query.addBindValue(record.phyId);
    query.addBindValue(record.cardId);
    query.addBindValue(record.userName);
    query.addBindValue(int(record.CardType));
    query.addBindValue(uint(record.money));
    query.addBindValue(record.CreateTime);
    query.addBindValue(record.phone);
    query.addBindValue(record.idNum);
    query.addBindValue(int(record.usePaswd));
    query.addBindValue(QStringLiteral("")); // a card password never reaches the database
    query.addBindValue(int(record.optType));
    query.addBindValue(record.pararm);
    query.addBindValue(record.optTime);

    qDebug() << "插入记录["
             << "pid:" << record.phyId << "cid" << record.cardId << "optype" << int(record.optType) << "param"
             << record.pararm << "]";
    return query.exec();
}

int DatabaseHelper::recordCount()
{
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("select count(*) from Record")) && query.next())
        return query.value(0).toInt();
    return -1;
}

RecordRows DatabaseHelper::searchRecords(const QString &keyword, int offset, int count)
{
    RecordRows rows;
    QSqlQuery query(db);
    if (!query.prepare(QString::fromLatin1(kSearch)))
        return rows;
    const QString pattern = likePattern(keyword);
    query.addBindValue(pattern);
    query.addBindValue(count);
    query.addBindValue(offset);

    // Diagnostic only: the statement that runs keeps its bound values.
    qDebug().noquote() << QString::fromLatin1(kSearch)
                              .replace(QStringLiteral("like ?"), QStringLiteral("like '%1'").arg(pattern))
                              .replace(QStringLiteral("limit ? offset ?"),
                                       QStringLiteral("limit %1 offset %2").arg(count).arg(offset));
    if (!query.exec())
        return rows;

    while (query.next()) {
        RecordRow row;
        row.id = query.value(0).toInt();
        row.phyId = query.value(1).toString();
        row.cardId = query.value(2).toString();
        row.userName = query.value(3).toString();
        row.CardType = recordCardTypeName(query.value(4).toInt());
        row.money = formatAmountText(query.value(5).toString());
        row.CreateTime = query.value(6).toString();
        row.phone = query.value(7).toString();
        row.idNum = query.value(8).toString();
        const int optType = query.value(11).toInt();
        row.optType = operationTypeName(optType);
        if (operationShowsAmount(optType))
            row.pararm = formatAmountText(query.value(12).toString());
        row.optTime = query.value(13).toString();
        rows.append(row);
    }
    return rows;
}
