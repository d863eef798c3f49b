// The card flow without a window: the real CardReader on a pseudo-terminal against the simulated
// reader, which takes a few milliseconds per request as real modules do. One request is answered
// after its time-out, twice or cut short, in the read chain or in a recharge's write chain; the
// flow must never fall silent, must read the card as it is and must write back only the change.

#include "cardflow.h"
#include "cardimage.h"
#include "cardkeys.h"
#include "cardreader.h"
#include "databasehelper.h"
#include "frame.h"
#include "operationrecord.h"
#include "planexecutor.h"
#include "readerexchange.h"
#include "readersimulator.h"
#include "rununtil.h"
#include "stationpaths.h"
#include "stationsettings.h"
#include "testcards.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

const QByteArray kSeedKey = QByteArrayLiteral("flow-test-seed-1"); // 16 bytes
const QByteArray kOperatorCode = QByteArrayLiteral("OP01234567");
const QByteArray kSerial = QByteArray::fromHex("5A6B7C8D");
constexpr int kBaseSector = kDefaultBaseSector;
constexpr int kBaud = 115200;
constexpr quint32 kStartBalance = 5000;
constexpr quint32 kRechargeAmount = 100;
constexpr int kLatencyMinMs = 2;
constexpr int kLatencyMaxMs = 15;
// Past the longest reply time-out, so the flow has given up on the request when its reply comes.
constexpr int kLateMs = CardFlow::kReadReplyTimeoutMs + 300;
// The longest silence after a request while a chain runs: its time-out, then a second to go on.
constexpr int kStallMarginMs = 1000;
// Once a chain is over the flow keeps polling for the card.
constexpr int kPollWithinMs = 1500;
constexpr int kReadWaitMs = 10000;
constexpr int kWriteWaitMs = 15000;

int replyTimeoutMs(quint8 cmd)
{
    return cmd == CmdReadSerialId || cmd == CmdReadSector ? CardFlow::kReadReplyTimeoutMs
                                                          : CardFlow::kReplyTimeoutMs;
}

enum Phase
{
    ReadChain,
    RechargeChain
};

enum Fault
{
    Late,
    Repeated,
    EightBytes,
    NoBytes
};

void inject(ReaderSimulator &simulator, int fault)
{
    switch (fault) {
    case Late:
        simulator.lateReplies(1, kLateMs);
        break;
    case Repeated:
        simulator.repeatReplies(1);
        break;
    case EightBytes:
        simulator.shortenNextReadReply(8);
        break;
    case NoBytes:
        simulator.shortenNextReadReply(0);
        break;
    }
}

// Every block a read takes holds something of its own, so a block credited to the wrong place
// shows; the password sector's blocks 0 and 2 are read but never written.
CardImage testCard()
{
    CardImage image = walletCardImage(kStartBalance, kOperatorCode);
    image.setCardPassword(QStringLiteral("13572468"));
    image.setBlock(CardImage::PasswordSector, 0, QByteArray("first block, ps "));
    image.setBlock(CardImage::PasswordSector, 2, QByteArray("third block, ps "));
    image.updateChecksums();
    return image;
}

// The nine blocks below the trailers (trailers read back without their key A), as lines of hex so
// that a failed comparison points at the block.
QString blocksText(const CardImage &image)
{
    QStringList lines;
    for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
        for (int block = 0; block < CardImage::kTrailerBlock; ++block) {
            lines << QStringLiteral("%1/%2%3 %4")
                         .arg(kBaseSector + sector)
                         .arg(block)
                         .arg(CardImage::isDataBlock(sector, block) ? QStringLiteral("  ")
                                                                    : QStringLiteral(" -"))
                         .arg(QString::fromLatin1(image.block(sector, block).toHex(' ')));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// The image with its seven data blocks cleared, as a cancel leaves them.
CardImage withoutData(CardImage image)
{
    for (const CardImage::BlockAddress &address : CardImage::kDataBlocks)
        image.setBlock(address.sectorIndex, address.block, QByteArray(16, '\0'));
    return image;
}

struct StoredRecord
{
    QString phyId;
    QString cardId;
    qint64 money = 0;
    int optType = 0;
    QString pararm;
};

// One station's card flow on the simulated reader, in a working folder of its own.
class FlowRig
{
public:
    explicit FlowRig(quint32 seed)
    {
        if (!workDir.isValid())
            return;
        StationPaths::setActive(StationPaths::inPlace(workDir.path()));
        DatabaseHelper::setFolderOverride(workDir.filePath(QStringLiteral("db")));
        clock.start();
        QObject::connect(&simulator, &ReaderSimulator::requestReceived, &simulator, [this](quint8 cmd) {
            requests.push_back({clock.elapsed(), cmd});
            ++receivedCount[cmd];
            // A copy: the handler may replace itself.
            if (const std::function<void(quint8)> handler = onRequest)
                handler(cmd);
        });
        QObject::connect(&simulator, &ReaderSimulator::requestHandled, &simulator,
                         [this](quint8 cmd) { ++handledCount[cmd]; });
        if (!simulator.start())
            return;
        simulator.setSeed(seed);
        simulator.setLatency(kLatencyMinMs, kLatencyMaxMs);
        reader.start();
        if (!reader.openPort(simulator.portName(), kBaud))
            return;
        StationSettings settings;
        settings.seedKey = kSeedKey;
        settings.operatorId = kOperatorCode + '\0';
        settings.operatorKeyPresent = true;
        StoreConfig storeConfig;
        storeConfig.sqliteFile = workDir.filePath(QStringLiteral("db/database.db"));
        store = std::make_unique<RecordStore>(storeConfig);
        flow = std::make_unique<CardFlow>(&reader, store.get(), settings, true, false, QStringLiteral("admin"));
        QObject::connect(flow.get(), &CardFlow::issuedCardRead, [this] { ++issuedReads; });
        QObject::connect(flow.get(), &CardFlow::newCardRead, [this] { ++newReads; });
        QObject::connect(flow.get(), &CardFlow::cardNotRecognised, [this] { ++refusals; });
        QObject::connect(flow.get(), &CardFlow::cardGone, [this] { ++gone; });
        QObject::connect(flow.get(), &CardFlow::writeFinished, [this](bool ok) {
            ++writesFinished;
            lastWriteOk = ok;
        });
        flow->start();
        ready = true;
    }

    ~FlowRig()
    {
        flow.reset();
        store.reset();
        reader.closePort();
        reader.stopWorker();
        reader.wait();
        DatabaseHelper::releaseInstance();
        DatabaseHelper::setFolderOverride(QString());
        StationPaths::clearActive();
    }

    FlowRig(const FlowRig &) = delete;
    FlowRig &operator=(const FlowRig &) = delete;

    bool isReady() const { return ready; }
    int received(quint8 cmd) const { return receivedCount.value(cmd); }

    // Runs action when the simulator receives the occurrence-th request cmd from now on.
    void armAt(quint8 cmd, int occurrence, std::function<void()> action)
    {
        auto seen = std::make_shared<int>(0);
        onRequest = [this, cmd, occurrence, seen, action](quint8 got) {
            if (got != cmd || ++*seen != occurrence)
                return;
            onRequest = nullptr;
            action();
        };
    }

    // A dump of a card issued by this station, holding image in its data sectors.
    QByteArray issuedDump(const CardImage &image)
    {
        simulator.placeCard(kSerial);
        QByteArray dump = simulator.cardDump(kSerial);
        simulator.removeCard();
        const QByteArray trailer = buildTrailer(deriveCardKey(kSeedKey, kSerial));
        for (int index = 0; index < CardImage::kSectorCount; ++index) {
            const int sector = kBaseSector + index;
            for (int block = 0; block < CardImage::kTrailerBlock; ++block)
                dump.replace(16 * (4 * sector + block), 16, image.block(index, block));
            dump.replace(16 * (4 * sector + 3), 16, trailer);
        }
        return dump;
    }

    // Places the card just after a find has seen the field empty, so that the next find is the
    // first to see it and the chain's requests can be counted from here.
    bool placeAfterEmptyFind(const std::function<void()> &place)
    {
        const int finds = handledCount.value(CmdFindCard);
        if (!runUntil([&] { return handledCount.value(CmdFindCard) > finds; }, kReadWaitMs))
            return false;
        place();
        return true;
    }
    bool placeIssuedCard(const CardImage &image)
    {
        const QByteArray dump = issuedDump(image);
        return placeAfterEmptyFind([&] { simulator.placeDump(dump); });
    }
    bool placeNewCard()
    {
        return placeAfterEmptyFind([&] { simulator.placeCard(kSerial); });
    }

    bool waitFor(const int &counter, int count, int timeoutMs)
    {
        return runUntil([&] { return counter >= count; }, timeoutMs);
    }
    void runFor(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        runUntil([&] { return timer.elapsed() >= ms; }, ms + 100);
    }

    // The card's data sectors as the simulator holds them (trailers with their real keys).
    QByteArray sectorsOnField() const
    {
        return simulator.cardDump().mid(16 * 4 * kBaseSector, CardImage::kSize);
    }
    CardImage cardOnField() const { return CardImage::fromBytes(sectorsOnField()); }
    QByteArray trailerOnField(int index) const { return sectorsOnField().mid(16 * (4 * index + 3), 16); }

    // Waits for one more request, then lists every silence after a request that lasted longer
    // than its time-out and the margin, as "0x33 at 1234 ms, then 2100 ms of silence".
    QStringList stalls()
    {
        const int before = int(requests.size());
        if (!runUntil([&] { return int(requests.size()) > before; }, kPollWithinMs))
            return {QStringLiteral("no request for %1 ms after the last one").arg(kPollWithinMs)};
        QStringList found;
        for (size_t i = 0; i + 1 < requests.size(); ++i) {
            const qint64 silence = requests[i + 1].ms - requests[i].ms;
            if (silence > replyTimeoutMs(requests[i].cmd) + kStallMarginMs)
                found << QStringLiteral("0x%1 at %2 ms, then %3 ms of silence")
                             .arg(requests[i].cmd, 2, 16, QLatin1Char('0'))
                             .arg(requests[i].ms)
                             .arg(silence);
        }
        return found;
    }

    QList<StoredRecord> storedRecords() const
    {
        QList<StoredRecord> rows;
        const QString connection = QStringLiteral("flow-test-readback");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(workDir.filePath(QStringLiteral("db/database.db")));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (db.open()) {
                QSqlQuery query(db);
                query.exec(
                    QStringLiteral("select phyId, cardId, money, optType, pararm from Record order by id"));
                while (query.next()) {
                    StoredRecord row;
                    row.phyId = query.value(0).toString();
                    row.cardId = query.value(1).toString();
                    row.money = query.value(2).toLongLong();
                    row.optType = query.value(3).toInt();
                    row.pararm = query.value(4).toString();
                    rows << row;
                }
            }
        }
        QSqlDatabase::removeDatabase(connection);
        return rows;
    }

    struct SeenRequest
    {
        qint64 ms;
        quint8 cmd;
    };

    QTemporaryDir workDir;
    ReaderSimulator simulator;
    CardReader reader;
    std::unique_ptr<RecordStore> store;
    std::unique_ptr<CardFlow> flow;
    QElapsedTimer clock;
    std::vector<SeenRequest> requests;
    QHash<quint8, int> receivedCount;
    QHash<quint8, int> handledCount;
    std::function<void(quint8)> onRequest;
    int issuedReads = 0;
    int newReads = 0;
    int refusals = 0;
    int gone = 0;
    int writesFinished = 0;
    bool lastWriteOk = false;
    bool ready = false;
};

quint32 rowSeed()
{
    return qHash(QByteArray(QTest::currentDataTag()));
}

} // namespace

class TestCardFlow : public QObject
{
    Q_OBJECT

private slots:
    void faultInChain_data();
    void faultInChain();
    void lookAlikeReplies_data();
    void lookAlikeReplies();
    void stopDuringWrite_data();
    void stopDuringWrite();
    void issuePlanLeavesAnIssuedCard();
};

void TestCardFlow::faultInChain_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("occurrence"); // of that command, from the card's arrival or the recharge

    // An issued card is read with: find, serial, the factory key on the first data sector
    // (refused), then per sector the card key, the serial and four blocks.
    QTest::newRow("read: find late") << int(ReadChain) << int(Late) << int(CmdFindCard) << 1;
    QTest::newRow("read: serial late") << int(ReadChain) << int(Late) << int(CmdReadSerialId) << 1;
    QTest::newRow("read: refused factory key late") << int(ReadChain) << int(Late) << int(CmdVerifyKeyA) << 1;
    QTest::newRow("read: first card key late") << int(ReadChain) << int(Late) << int(CmdVerifyKeyA) << 2;
    QTest::newRow("read: last card key late") << int(ReadChain) << int(Late) << int(CmdVerifyKeyA) << 4;
    QTest::newRow("read: first block late") << int(ReadChain) << int(Late) << int(CmdReadSector) << 1;
    QTest::newRow("read: trailer late") << int(ReadChain) << int(Late) << int(CmdReadSector) << 4;
    QTest::newRow("read: last block late") << int(ReadChain) << int(Late) << int(CmdReadSector) << 11;
    QTest::newRow("read: find twice") << int(ReadChain) << int(Repeated) << int(CmdFindCard) << 1;
    QTest::newRow("read: serial twice") << int(ReadChain) << int(Repeated) << int(CmdReadSerialId) << 1;
    QTest::newRow("read: card key twice") << int(ReadChain) << int(Repeated) << int(CmdVerifyKeyA) << 3;
    QTest::newRow("read: block twice") << int(ReadChain) << int(Repeated) << int(CmdReadSector) << 2;
    QTest::newRow("read: trailer twice") << int(ReadChain) << int(Repeated) << int(CmdReadSector) << 8;
    QTest::newRow("read: block with 8 bytes") << int(ReadChain) << int(EightBytes) << int(CmdReadSector) << 6;
    QTest::newRow("read: block with no bytes") << int(ReadChain) << int(NoBytes) << int(CmdReadSector) << 9;
    // A recharge writes: per sector the card key, then its data blocks (one, three, three).
    QTest::newRow("recharge: first key late") << int(RechargeChain) << int(Late) << int(CmdVerifyKeyA) << 1;
    QTest::newRow("recharge: later key late") << int(RechargeChain) << int(Late) << int(CmdVerifyKeyA) << 3;
    QTest::newRow("recharge: block late") << int(RechargeChain) << int(Late) << int(CmdWriteSector) << 3;
    QTest::newRow("recharge: balance late") << int(RechargeChain) << int(Late) << int(CmdWriteSector) << 5;
    QTest::newRow("recharge: key twice") << int(RechargeChain) << int(Repeated) << int(CmdVerifyKeyA) << 2;
    QTest::newRow("recharge: block twice") << int(RechargeChain) << int(Repeated) << int(CmdWriteSector) << 2;
    QTest::newRow("recharge: balance twice")
        << int(RechargeChain) << int(Repeated) << int(CmdWriteSector) << 5;
    QTest::newRow("recharge: last block twice")
        << int(RechargeChain) << int(Repeated) << int(CmdWriteSector) << 7;
}

void TestCardFlow::faultInChain()
{
    QFETCH(int, phase);
    QFETCH(int, fault);
    QFETCH(int, command);
    QFETCH(int, occurrence);

    FlowRig rig(rowSeed());
    QVERIFY(rig.isReady());
    bool injected = false;
    const auto arm = [&] {
        rig.armAt(quint8(command), occurrence, [&] {
            inject(rig.simulator, fault);
            injected = true;
        });
    };

    if (phase == ReadChain)
        arm();
    QVERIFY(rig.placeIssuedCard(testCard()));
    QVERIFY(rig.waitFor(rig.issuedReads, 1, kReadWaitMs));
    QCOMPARE(rig.writesFinished, 0);
    const CardImage read = rig.flow->image();
    QCOMPARE(blocksText(read), blocksText(rig.cardOnField()));

    if (phase == RechargeChain)
        arm();
    QVERIFY(rig.flow->recharge(kRechargeAmount));
    QVERIFY(rig.waitFor(rig.writesFinished, 1, kWriteWaitMs));
    QVERIFY(injected);
    QVERIFY(rig.lastWriteOk);
    CardImage expected = read;
    expected.setBalance(read.balance() + kRechargeAmount);
    expected.updateChecksums();
    QCOMPARE(blocksText(rig.cardOnField()), blocksText(expected));
    const QByteArray cardKeyTrailer = buildTrailer(deriveCardKey(kSeedKey, kSerial));
    for (int index = 0; index < CardImage::kSectorCount; ++index)
        QCOMPARE(rig.trailerOnField(index).toHex(' '), cardKeyTrailer.toHex(' '));

    const QList<StoredRecord> records = rig.storedRecords();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].optType, int(Recharge));
    QCOMPARE(records[0].phyId, QString::fromLatin1(kSerial.toHex().toUpper()));
    QCOMPARE(records[0].cardId, read.cardNumber());
    QCOMPARE(records[0].money, qint64(kStartBalance + kRechargeAmount));
    QCOMPARE(records[0].pararm, QString::number(kRechargeAmount));

    // After a write the card is read afresh, and then polled for.
    QVERIFY(rig.waitFor(rig.issuedReads, 2, kReadWaitMs));
    QCOMPARE(blocksText(rig.flow->image()), blocksText(expected));
    QCOMPARE(rig.stalls(), QStringList());
}

namespace {

enum LookAlike
{
    ReadRefusedKeyTwice,
    CancelFirstTrailerLost,
    CancelMiddleTrailerLost,
    IssueLastTrailerLost
};

} // namespace

void TestCardFlow::lookAlikeReplies_data()
{
    // Replies carry no request number: a second refusal of a sector's verify cannot be told from
    // the refusal of the next verify of that sector with another key.
    QTest::addColumn<int>("scenario");
    QTest::addColumn<int>("lostTrailer"); // block writes up to the trailer whose reply is lost

    QTest::newRow("read: factory-key refusal twice, taken for the card key's")
        << int(ReadRefusedKeyTwice) << 0;
    QTest::newRow("cancel: first trailer's reply lost, old-key refusal twice")
        << int(CancelFirstTrailerLost) << 1;
    QTest::newRow("cancel: middle trailer's reply lost, old-key refusal twice")
        << int(CancelMiddleTrailerLost) << 3;
    QTest::newRow("issue: last trailer's reply lost, old-key refusal twice")
        << int(IssueLastTrailerLost) << 7;
}

void TestCardFlow::lookAlikeReplies()
{
    QFETCH(int, scenario);
    QFETCH(int, lostTrailer);

    FlowRig rig(rowSeed());
    QVERIFY(rig.isReady());
    const CardImage card = testCard();

    if (scenario == ReadRefusedKeyTwice) {
        bool injected = false;
        rig.armAt(CmdVerifyKeyA, 1, [&] {
            rig.simulator.repeatReplies(1);
            injected = true;
        });
        QVERIFY(rig.placeIssuedCard(card));
        QVERIFY(runUntil([&] { return rig.refusals + rig.issuedReads > 0; }, kReadWaitMs));
        QVERIFY(injected);
        // A refusal, or a read of the card as it is: never an operation on a wrong image.
        if (rig.flow->isCardRead())
            QCOMPARE(blocksText(rig.flow->image()), blocksText(card));
        else
            QVERIFY(!rig.flow->recharge(kRechargeAmount));
        rig.runFor(3 * CardFlow::kFindIntervalMs);
        QCOMPARE(rig.received(CmdWriteSector), 0);

        // Taken away and put back, it is read as it is.
        const int goneBefore = rig.gone;
        const int readsBefore = rig.issuedReads;
        rig.simulator.removeCard();
        QVERIFY(rig.waitFor(rig.gone, goneBefore + 1, kReadWaitMs));
        QVERIFY(rig.placeIssuedCard(card));
        QVERIFY(rig.waitFor(rig.issuedReads, readsBefore + 1, kReadWaitMs));
        QVERIFY(rig.flow->isCardRead());
        QCOMPARE(blocksText(rig.flow->image()), blocksText(card));
        QCOMPARE(blocksText(rig.cardOnField()), blocksText(card));
        QCOMPARE(rig.received(CmdWriteSector), 0);
        QCOMPARE(rig.storedRecords().size(), 0);
        QCOMPARE(rig.stalls(), QStringList());
        return;
    }

    // The trailer is written but its reply lost; the next attempt finds the sector refusing its
    // old key, and that refusal comes twice, so the copy answers the verify with the new key.
    const bool issuing = scenario == IssueLastTrailerLost;
    if (issuing) {
        QVERIFY(rig.placeNewCard());
        QVERIFY(rig.waitFor(rig.newReads, 1, kReadWaitMs));
    } else {
        QVERIFY(rig.placeIssuedCard(card));
        QVERIFY(rig.waitFor(rig.issuedReads, 1, kReadWaitMs));
    }
    const CardImage before = rig.cardOnField();
    const QByteArray trailersBefore = rig.trailerOnField(0) + rig.trailerOnField(1) + rig.trailerOnField(2);

    int faults = 0;
    rig.armAt(CmdWriteSector, lostTrailer, [&] {
        rig.simulator.dropReplies(1);
        ++faults;
        rig.armAt(CmdVerifyKeyA, 1, [&] {
            rig.simulator.repeatReplies(1);
            ++faults;
        });
    });
    IssueInput input;
    input.cardType = WalletCard;
    input.name = QStringLiteral("王五");
    input.phone = QStringLiteral("13800001111");
    input.cardNumber = QStringLiteral("100300");
    input.idNumber = QStringLiteral("440101199001011234");
    input.amount = 8000;
    QVERIFY(issuing ? rig.flow->issue(input) : rig.flow->cancel());
    const CardImage written = rig.flow->image();
    const CardImage expected = issuing ? written : withoutData(before);
    const QByteArray newKey = issuing ? deriveCardKey(kSeedKey, kSerial) : transportKey();
    const QByteArray trailersAfter = buildTrailer(newKey).repeated(CardImage::kSectorCount);
    if (issuing) {
        QCOMPARE(written.holderName(), input.name);
        QCOMPARE(written.cardNumber(), input.cardNumber);
        QCOMPARE(written.balance(), input.amount);
    } else {
        QCOMPARE(blocksText(written), blocksText(withoutData(CardImage())));
    }

    QVERIFY(rig.waitFor(rig.writesFinished, 1, kWriteWaitMs));
    QCOMPARE(faults, 2);
    const CardImage after = rig.cardOnField();
    const QByteArray trailers = rig.trailerOnField(0) + rig.trailerOnField(1) + rig.trailerOnField(2);
    if (rig.lastWriteOk) {
        QCOMPARE(blocksText(after), blocksText(expected));
        QCOMPARE(trailers.toHex(' '), trailersAfter.toHex(' '));
        const QList<StoredRecord> records = rig.storedRecords();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].optType, int(issuing ? Issue : Cancel));
    } else {
        // Refused: nothing recorded, and every block still holds its old or its new contents.
        QCOMPARE(rig.storedRecords().size(), 0);
        for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
            for (int block = 0; block < CardImage::kBlocksPerSector; ++block) {
                const QByteArray now = block == CardImage::kTrailerBlock ? trailers.mid(16 * sector, 16)
                                                                         : after.block(sector, block);
                const QByteArray old = block == CardImage::kTrailerBlock ? trailersBefore.mid(16 * sector, 16)
                                                                         : before.block(sector, block);
                const QByteArray wanted = block == CardImage::kTrailerBlock
                                              ? trailersAfter.mid(16 * sector, 16)
                                              : expected.block(sector, block);
                QVERIFY2(now == old || now == wanted,
                         qPrintable(QStringLiteral("sector %1 block %2: %3")
                                        .arg(kBaseSector + sector)
                                        .arg(block)
                                        .arg(QString::fromLatin1(now.toHex(' ')))));
            }
        }
    }
    QCOMPARE(rig.stalls(), QStringList());
}

void TestCardFlow::stopDuringWrite_data()
{
    QTest::addColumn<bool>("reopenPort");
    QTest::newRow("stopped and started") << false;
    QTest::newRow("port closed and opened again") << true;
}

void TestCardFlow::stopDuringWrite()
{
    QFETCH(bool, reopenPort);

    FlowRig rig(rowSeed());
    QVERIFY(rig.isReady());
    QVERIFY(rig.placeIssuedCard(testCard()));
    QVERIFY(rig.waitFor(rig.issuedReads, 1, kReadWaitMs));
    const CardImage read = rig.flow->image();

    // Stopped while the third block write is on the line, its reply still to come.
    bool stopped = false;
    bool idleAfterStop = false;
    CardFlow::CardMode modeAfterStop = CardFlow::ModeWrite;
    rig.armAt(CmdWriteSector, 3, [&] {
        if (reopenPort)
            rig.reader.closePort();
        rig.flow->stop();
        idleAfterStop = rig.flow->isIdle();
        modeAfterStop = rig.flow->mode();
        stopped = true;
    });
    QVERIFY(rig.flow->recharge(kRechargeAmount));
    QVERIFY(runUntil([&] { return stopped; }, kWriteWaitMs));
    QVERIFY(idleAfterStop);
    QCOMPARE(modeAfterStop, CardFlow::ModeRead);
    QVERIFY(!rig.flow->isReadConcluded());
    QCOMPARE(rig.writesFinished, 1);
    QVERIFY(!rig.lastWriteOk);

    if (reopenPort)
        QVERIFY(rig.reader.openPort(rig.simulator.portName(), kBaud));
    rig.flow->start();
    // Read afresh: the interrupted write rewrote blocks before the balance with their own contents.
    QVERIFY(rig.waitFor(rig.issuedReads, 2, kReadWaitMs));
    QCOMPARE(rig.writesFinished, 1);
    QCOMPARE(blocksText(rig.flow->image()), blocksText(rig.cardOnField()));
    QCOMPARE(blocksText(rig.flow->image()), blocksText(read));
    QCOMPARE(rig.storedRecords().size(), 0);

    // And a new operation runs from the start.
    QVERIFY(rig.flow->recharge(kRechargeAmount));
    QVERIFY(rig.waitFor(rig.writesFinished, 2, kWriteWaitMs));
    QVERIFY(rig.lastWriteOk);
    CardImage expected = read;
    expected.setBalance(read.balance() + kRechargeAmount);
    expected.updateChecksums();
    QCOMPARE(blocksText(rig.cardOnField()), blocksText(expected));
    QCOMPARE(rig.storedRecords().size(), 1);
    QCOMPARE(rig.stalls(), QStringList());
}

// An issue's plan run on a card whose sectors hold the card's own key already writes nothing: only
// the write's own trailer, sent in an earlier attempt, explains that key on a sector.
void TestCardFlow::issuePlanLeavesAnIssuedCard()
{
    FlowRig rig(11);
    QVERIFY(rig.isReady());
    QVERIFY(rig.placeIssuedCard(testCard()));
    QVERIFY(rig.waitFor(rig.issuedReads, 1, kReadWaitMs));
    rig.flow->stop();
    const QByteArray before = rig.sectorsOnField();
    const int writes = rig.received(CmdWriteSector);

    ReaderExchange exchange(&rig.reader);
    PlanExecutor executor(&exchange);
    QObject::connect(&exchange, &ReaderExchange::replied, &executor, &PlanExecutor::take);
    std::optional<PlanExecutor::Result> result;
    QObject::connect(&executor, &PlanExecutor::finished, [&](PlanExecutor::Result r) { result = r; });
    executor.run(issuePlan(walletCardImage(kRechargeAmount, kOperatorCode), kBaseSector,
                           cardSectorKey(kSeedKey, kSerial)),
                 kSerial);
    QVERIFY(runUntil([&] { return result.has_value(); }, kWriteWaitMs));
    QCOMPARE(*result, PlanExecutor::Result::CardAway);
    QVERIFY(!executor.blocksSent());
    QCOMPARE(rig.received(CmdWriteSector), writes);
    QCOMPARE(rig.sectorsOnField().toHex(), before.toHex());
}

QTEST_GUILESS_MAIN(TestCardFlow)
#include "tst_cardflow.moc"
