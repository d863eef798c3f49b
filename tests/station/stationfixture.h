#ifndef STATIONFIXTURE_H
#define STATIONFIXTURE_H

// One station on a simulated reader, for end-to-end tests: a temporary working folder with its
// userconfig.ini, log.txt and record database, an in-process ReaderSimulator on a pseudo-terminal,
// and a MainWindow whose port is opened on the simulator. Everything runs in the test's thread.

#include "accounts.h"
#include "cardimage.h"
#include "cardkeys.h"
#include "databasehelper.h"
#include "dialogdriver.h"
#include "imageresources.h"
#include "installation.h"
#include "logging.h"
#include "mainwindow.h"
#include "readersimulator.h"
#include "rununtil.h"
#include "sqlitefile.h"
#include "cardflow.h"
#include "cardreader.h"
#include "stationpaths.h"
#include "stationtexts.h"
#include "testcards.h"

#include <QAction>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>

constexpr int kCardReadTimeoutMs = 10000;
// Processing time of each request on the simulated reader, in every end-to-end test.
constexpr int kSimulatorLatencyMinMs = 2;
constexpr int kSimulatorLatencyMaxMs = 8;
constexpr int kCardWriteTimeoutMs = 15000;


class StationFixture;

struct StationConfig
{
    // A null value leaves the key out of userconfig.ini.
    QByteArray operatorKey = QByteArrayLiteral("station-test-key");
    QByteArray operatorId = QByteArrayLiteral("OP01234567");
    int account = AccountAdmin;
    // Where the working folder is made; empty: the system's temporary folder.
    QString parentFolder;
    // Runs in the working folder after userconfig.ini is written, before the window is built.
    std::function<void(StationFixture &)> beforeWindow;
};

// One row of table Record as stored, read over a connection of the test's own.
struct StoredRecord
{
    QString phyId;
    QString cardId;
    QString userName;
    int cardType = 0;
    qint64 money = 0;
    QString createTime;
    QString phone;
    QString idNum;
    int usePaswd = 0;
    QString paswd;
    int optType = 0;
    QString pararm;
    QString optTime;
};

class StationFixture
{
public:
    explicit StationFixture(const StationConfig &config = StationConfig())
        : config(config), workDir(folderTemplate(config))
    {
        static bool resourcesReady = false;
        if (!resourcesReady) {
            initImageResources();
            resourcesReady = true;
        }
        previousDir = QDir::currentPath();
        if (!workDir.isValid() || !QDir::setCurrent(workDir.path()))
            return;
        // The station's own log handler: log.txt lands in the working folder, where the secrets
        // scan reads it.
        StationPaths::setActive(StationPaths::inPlace(workDir.path()));
        previousHandler = qInstallMessageHandler(logMessageHandler);
        {
            QSettings ini(QStringLiteral("userconfig.ini"), QSettings::IniFormat);
            if (!config.operatorKey.isNull())
                ini.setValue(QStringLiteral("operator_key"), QString::fromUtf8(config.operatorKey));
            if (!config.operatorId.isNull())
                ini.setValue(QStringLiteral("operator_id"), QString::fromUtf8(config.operatorId));
        }
        DatabaseHelper::setFolderOverride(dbFolder());
        // No installation file: the seed key comes from userconfig.ini alone.
        Installation::setPathOverride(workDir.filePath(QStringLiteral("installation.ini")));
        loginAccount = config.account;
        if (!simulator.start())
            return;
        // Real modules take a few milliseconds per request; instant replies hide ordering faults.
        simulator.setLatency(kSimulatorLatencyMinMs, kSimulatorLatencyMaxMs);
        if (config.beforeWindow)
            config.beforeWindow(*this);
        window = std::make_unique<MainWindow>();
        window->show();
        ready = true;
    }

    ~StationFixture()
    {
        window.reset();
        qInstallMessageHandler(previousHandler);
        DatabaseHelper::setFolderOverride(QString());
        Installation::setPathOverride(QString());
        StationPaths::clearActive();
        QDir::setCurrent(previousDir);
    }

    StationFixture(const StationFixture &) = delete;
    StationFixture &operator=(const StationFixture &) = delete;

    bool isReady() const { return ready; }
    CardFlow *flow() const { return window->findChild<CardFlow *>(); }
    CardReader *reader() const { return window->findChild<CardReader *>(); }
    QString dbFolder() const { return workDir.filePath(QStringLiteral("db")); }
    QString dbFile() const { return workDir.filePath(QStringLiteral("db/database.db")); }
    QString logFile() const { return workDir.filePath(QString::fromLatin1(kLogFileName)); }

    template <class W> W *widget(const char *name) const
    {
        return window->findChild<W *>(QLatin1String(name));
    }
    QLineEdit *edit(const char *name) const { return widget<QLineEdit>(name); }
    QPushButton *button(const char *name) const { return widget<QPushButton>(name); }
    QAction *action(const char *name) const { return widget<QAction>(name); }

    // Types the simulator's device path into the port box and presses "打开串口".
    bool openPort()
    {
        widget<QComboBox>("comboBox_port")->setEditText(simulator.portName());
        button("pushButton_opencom")->click();
        return !widget<QWidget>("widget_main")->isHidden();
    }

    // Presses button and returns the text of the message box it opens (empty when none opens).
    QString messageFrom(const char *buttonName)
    {
        auto shown = std::make_shared<QString>();
        whenDialogShown<MyMessageBox>([shown](MyMessageBox *box) {
            *shown = box->text();
            pressDialogAnswer(box, AnswerOk);
        });
        button(buttonName)->click();
        return *shown;
    }

    // ---- log pane and log file -------------------------------------------------------------
    QString paneText() const { return widget<QTextBrowser>("textBrowser")->toPlainText(); }
    QStringList logLines() const
    {
        const QString text = paneText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }
    // Lines whose text after the "hh:mm:ss|" stamp is exactly text.
    int logCount(const QString &text) const
    {
        int count = 0;
        for (const QString &line : logLines())
            count += line.mid(line.indexOf(QLatin1Char('|')) + 1) == text ? 1 : 0;
        return count;
    }
    // Waits until text has been logged count times in all.
    bool waitForLog(const QString &text, int count = 1, int timeoutMs = kCardReadTimeoutMs) const
    {
        return runUntil([&] { return logCount(text) >= count; }, timeoutMs);
    }
    // The pane lines after their stamps, from line index from on.
    QStringList logTexts(int from = 0) const
    {
        QStringList texts;
        const QStringList lines = logLines();
        for (int i = from; i < lines.size(); ++i)
            texts << lines[i].mid(lines[i].indexOf(QLatin1Char('|')) + 1);
        return texts;
    }
    QByteArray logFileBytes() const
    {
        QFile file(logFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Diagnostic lines of log.txt that end with text.
    int logFileCount(const QByteArray &text) const
    {
        int count = 0;
        for (const QByteArray &line : logFileBytes().split('\n'))
            count += line.trimmed().endsWith(text) ? 1 : 0;
        return count;
    }

    // ---- cards ----------------------------------------------------------------------------
    // Places a factory-fresh card and waits until the station reports it as new.
    bool placeNewCard(const QByteArray &serial4)
    {
        const int before = logCount(newCardText());
        simulator.placeCard(serial4);
        return waitForLog(newCardText(), before + 1);
    }

    // A card issued by a station with seedKey (default: this fixture's): the data sectors hold
    // image and carry the derived key in their trailers. keyedSectors limits the derived key to
    // the last that many data sectors; the others keep the factory key.
    QByteArray issuedDump(const QByteArray &serial4, const CardImage &image,
                          QByteArray seedKey = QByteArray(), int keyedSectors = CardImage::kSectorCount)
    {
        if (seedKey.isNull())
            seedKey = config.operatorKey;
        simulator.placeCard(serial4);
        QByteArray dump = simulator.cardDump(serial4);
        simulator.removeCard();
        const QByteArray trailer = buildTrailer(deriveCardKey(seedKey, serial4));
        for (int index = 0; index < CardImage::kSectorCount; ++index) {
            const int sector = kBaseSector + index;
            for (int block = 0; block < CardImage::kTrailerBlock; ++block)
                dump.replace(16 * (4 * sector + block), 16, image.block(index, block));
            if (index >= CardImage::kSectorCount - keyedSectors)
                dump.replace(16 * (4 * sector + 3), 16, trailer);
        }
        return dump;
    }

    // Places an issued card and waits for "自动读卡完成.".
    bool placeIssuedCard(const QByteArray &serial4, const CardImage &image)
    {
        const int before = logCount(readDoneText());
        if (!simulator.placeDump(issuedDump(serial4, image)))
            return false;
        return waitForLog(readDoneText(), before + 1);
    }

    // The card's data sectors as the simulator holds them now (trailers with their real keys).
    CardImage cardOnField() const { return CardImage::fromBytes(dataSectors(simulator.cardDump())); }
    static QByteArray dataSectors(const QByteArray &dump)
    {
        return dump.mid(16 * 4 * kBaseSector, CardImage::kSize);
    }

    // ---- records --------------------------------------------------------------------------
    QList<StoredRecord> storedRecords() const
    {
        QList<StoredRecord> rows;
        onSqliteFile(dbFile(), QStringLiteral("station-test-readback"), true, [&rows](QSqlDatabase &db) {
            QSqlQuery query(db);
            if (!query.exec(QStringLiteral("select phyId, cardId, userName, CardType, money, CreateTime, phone,"
                                           " idNum, usePaswd, paswd, optType, pararm, optTime from Record order by id")))
                qWarning() << "records not read back:" << query.lastError().text();
            while (query.next()) {
                StoredRecord row;
                row.phyId = query.value(0).toString();
                row.cardId = query.value(1).toString();
                row.userName = query.value(2).toString();
                row.cardType = query.value(3).toInt();
                row.money = query.value(4).toLongLong();
                row.createTime = query.value(5).toString();
                row.phone = query.value(6).toString();
                row.idNum = query.value(7).toString();
                row.usePaswd = query.value(8).toInt();
                row.paswd = query.value(9).toString();
                row.optType = query.value(10).toInt();
                row.pararm = query.value(11).toString();
                row.optTime = query.value(12).toString();
                rows << row;
            }
        });
        return rows;
    }

    // ---- secrets --------------------------------------------------------------------------
    // A card password or other secret text the scan must look for besides those on the cards.
    void rememberSecret(const QByteArray &secret) { extraSecrets << secret; }

    // Where log.txt, the log pane or database.db hold a sector key, the seed key or a card
    // password: one line per finding, empty when clean. Trailers carry the card key, so a
    // leaked trailer shows up as its key.
    QStringList leakedSecrets() const
    {
        QList<QPair<QString, QByteArray>> secrets;
        for (const QByteArray &serial : simulator.deckSerials()) {
            const QString card = QString::fromLatin1(serial.toHex().toUpper());
            const QByteArray key = deriveCardKey(config.operatorKey, serial);
            for (const QByteArray &form :
                 {key, key.toHex(), key.toHex().toUpper(), key.toHex(' '), key.toHex(' ').toUpper()})
                secrets << qMakePair(QStringLiteral("key of card %1").arg(card), form);
            const QByteArray password =
                CardImage::fromBytes(dataSectors(simulator.cardDump(serial))).cardPassword().toLatin1();
            if (password.size() >= kMinScannedPasswordSize)
                secrets << qMakePair(QStringLiteral("password of card %1").arg(card), password);
        }
        if (!config.operatorKey.isEmpty())
            secrets << qMakePair(QStringLiteral("seed key"), config.operatorKey);
        for (const QByteArray &secret : extraSecrets)
            secrets << qMakePair(QStringLiteral("remembered secret"), secret);

        QFile db(dbFile());
        const QList<QPair<QString, QByteArray>> places = {
            {QStringLiteral("log.txt"), logFileBytes()},
            {QStringLiteral("log pane"), paneText().toUtf8()},
            {QStringLiteral("database.db"), db.open(QIODevice::ReadOnly) ? db.readAll() : QByteArray()}};
        QStringList findings;
        for (const auto &place : places) {
            for (const auto &secret : secrets) {
                if (place.second.contains(secret.second))
                    findings << QStringLiteral("%1 in %2 as \"%3\"")
                                    .arg(secret.first, place.first,
                                         QString::fromLatin1(secret.second.toHex(' ')));
            }
        }
        return findings;
    }

    static QString folderTemplate(const StationConfig &config)
    {
        const QString parent = config.parentFolder.isEmpty() ? QDir::tempPath() : config.parentFolder;
        return QDir(parent).filePath(QStringLiteral("station-XXXXXX"));
    }

    static constexpr int kBaseSector = 6;
    // Shorter passwords turn up by chance in time stamps and counters.
    static constexpr int kMinScannedPasswordSize = 4;

    StationConfig config;
    QTemporaryDir workDir;
    QString previousDir;
    QtMessageHandler previousHandler = nullptr;
    ReaderSimulator simulator;
    std::unique_ptr<MainWindow> window;
    QList<QByteArray> extraSecrets;
    bool ready = false;
};

// The same holder on an issued card of another type; a manager card carries its fee in balance.
inline CardImage cardImageOfType(quint8 cardType, quint32 balance = 0)
{
    CardImage image = walletCardImage(balance);
    image.setCardType(cardType);
    if (cardType == ManagerCard)
        image.setCardNumber(QStringLiteral("12AB34"));
    image.updateChecksums();
    return image;
}

// The seven blocks the station writes back, so trailers (read back without key A) do not count.
inline QByteArray dataBlocks(const CardImage &image)
{
    QByteArray blocks;
    for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
        for (int block = 0; block < CardImage::kTrailerBlock; ++block) {
            if (CardImage::isDataBlock(sector, block))
                blocks += image.block(sector, block);
        }
    }
    return blocks;
}

// 16-byte blocks as lines of spaced hex, so a failed comparison points at the block.
inline QString hexLines(const QByteArray &bytes)
{
    QStringList lines;
    for (int i = 0; i < bytes.size(); i += 16)
        lines << QString::fromLatin1(bytes.mid(i, 16).toHex(' '));
    return lines.join(QLatin1Char('\n'));
}

#endif // STATIONFIXTURE_H
