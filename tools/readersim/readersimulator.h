#ifndef READERSIMULATOR_H
#define READERSIMULATOR_H

// A simulated card reader: the serial module behind a pseudo-terminal, or a PC/SC reader served to
// pcscd's virtual reader driver. Either answers requests for the card on its field, one at a time
// and in order, and can inject faults. Event-driven; it never blocks the thread it lives in, so it
// can share one thread with the station.

#include "frame.h"
#include "pcscfirmware.h"
#include "simcard.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>

#include <deque>
#include <memory>

class FrameParser;
class QSocketNotifier;
class QTcpServer;
class QTimer;
class VpcdLink;

class ReaderSimulator : public QObject
{
    Q_OBJECT

public:
    // Which card answers a request that is not a find.
    enum SelectMode
    {
        SelectAuto, // any card lying on the field, found or not, as some modules select it themselves
        SelectFind  // only a card found since it was laid on the field
    };

    enum Corruption
    {
        CorruptNone,
        CorruptBcc,
        CorruptEtx
    };

    // Failure status of every refused request; success is kStatusOk.
    static constexpr quint8 kStatusFail = ::kStatusFail;
    // Seed of the latency generator until setSeed(), so that runs repeat.
    static constexpr quint32 kDefaultSeed = 1;

    explicit ReaderSimulator(QObject *parent = nullptr);
    ~ReaderSimulator() override;

    // Opens the pseudo-terminal pair; false (and *error) when that fails.
    bool start(QString *error = nullptr);
    // Plays a PC/SC reader instead, for pcscd's virtual reader driver (vpcd) in reverse mode: listens
    // on 127.0.0.1 only, at port for the reader with the field and port + 1 for the second one vpcd
    // always opens, which holds a card that never answers. Port 0 takes a free pair.
    bool startPcsc(quint16 port, QString *error = nullptr);
    bool isStarted() const { return m_masterFd >= 0 || m_pcsc; }
    bool isPcsc() const { return m_pcsc; }
    quint16 pcscPort() const;
    // Whether vpcd is connected to the reader with the field.
    bool isPcscLinked() const;
    // The PC/SC reader answers Load Key and authenticate as this maker's readers do, and a halted
    // card is woken only by switching the field; nullptr: the plain dialect, woken by a reset too.
    void setPcscDialect(const PcscDialect *dialect);
    const PcscDialect *pcscDialect() const { return m_pcscDialect; }
    // Keys loaded into the reader's EEPROM since vpcd connected.
    int pcscEepromWrites() const;
    // Whether the PC/SC reader with the field holds this key in a slot.
    bool pcscHoldsKey(const QByteArray &key) const;
    // The station's side: the device path to give CardReader::openPort.
    QString portName() const { return m_slavePath; }
    // Keeps a symbolic link at path pointing to portName(); removed with the simulator.
    bool setLink(const QString &path, QString *error = nullptr);

    // Executes one control line, as typed on the program's standard input, and returns
    // the answer: "ok ..." or "error: reason" (dump and help add lines after the first).
    QString command(const QString &line);
    static QString helpText();

    // Places a card on the field: the deck's card with this serial, or a new blank card
    // (random serial when empty). Returns the serial as 8 upper-case hex digits.
    QString placeCard(const QByteArray &serial4 = {});
    // A card with a 7-byte UID, as a PC/SC reader's get UID gives it; a blank card otherwise.
    QString placeLongUidCard(const QByteArray &uid7);
    // Places the card of a 1024-byte dump (replacing a deck card with the same serial).
    bool placeDump(const QByteArray &dump1024);
    void removeCard();
    // 1024-byte dump of a deck card; empty serial = the card on the field. Empty if none.
    QByteArray cardDump(const QByteArray &serial4 = {}) const;
    // Serial of the card on the field, empty when the field is empty.
    QByteArray fieldSerial() const { return m_fieldSerial; }
    // Bytes that crossed the serial line so far: requests read, replies written.
    qint64 lineBytesIn() const { return m_lineBytesIn; }
    qint64 lineBytesOut() const { return m_lineBytesOut; }
    QList<QByteArray> deckSerials() const { return m_deck.keys(); }

    void setSelectMode(SelectMode mode);
    SelectMode selectMode() const { return m_selectMode; }

    // Faults. Dropped replies are still carried out on the card, just never sent. The serial line's
    // faults (drop, delay, corrupt, split, baud, repeat, short) have no effect on a PC/SC reader.
    void dropReplies(int count);
    void setReplyDelay(int ms);
    void corruptNextReply(Corruption corruption);
    // One byte per write, each write on its own event-loop turn.
    void setSplitReplies(bool on);
    // The card leaves the field after this many more handled requests (0 = now, -1 = never).
    void pullCardAfter(int requests);
    // Paces both directions at the byte time of this rate, 10 bits per byte (8N1): a request
    // reaches the module only after its last byte's wire time. 0 = as fast as possible.
    void setBaudPacing(int baud);
    // Processing time of each request, uniform in [minMs, maxMs] (maxMs < minMs: exactly minMs).
    void setLatency(int minMs, int maxMs = -1);
    // Restarts the latency generator; the same seed gives the same processing times.
    void setSeed(quint32 seed);
    // Each of the next count replies goes out ms late on top of the latency, the module busy meanwhile.
    void lateReplies(int count, int ms);
    // Each of the next count replies is sent twice in a row.
    void repeatReplies(int count);
    // The next successful read-block reply carries only this many data bytes (0-15) with status
    // OK; -1 = off.
    void shortenNextReadReply(int bytes);

signals:
    // A whole request frame of the module's class has come in over the line (after its wire time
    // under baud pacing); it may still wait behind the request the module is busy with. Frames
    // the module cannot answer (unknown command, short payload) are announced too, then dropped.
    // A PC/SC reader announces each command APDU, with its instruction byte as cmd.
    void requestReceived(quint8 cmd);
    // The module has taken a request up and will be busy with it for busyMs (latency plus late).
    void requestStarted(quint8 cmd, int busyMs);
    // The module has carried out a request and queued its reply (or dropped it, under drop N).
    void requestHandled(quint8 cmd);
    // The select mode changed.
    void selectModeChanged(ReaderSimulator::SelectMode mode);
    // The card on the field, its memory or the set of known cards changed: a card was placed,
    // loaded or taken away, or the station wrote a block or a key.
    void cardChanged();
    // A "quit" control line; the program ends, a test may ignore it.
    void quitRequested();
    // vpcd connected to, or left, the reader with the field.
    void pcscLinkChanged(bool linked);

private:
    struct PendingReply
    {
        qint64 dueMs;
        qint64 readyNs; // when the module had it ready, for the line's pacing
        QByteArray bytes;
    };
    struct Request
    {
        qint64 readyNs; // when its last byte is in
        quint8 cmd;     // the frame's command, or a command APDU's instruction byte
        QByteArray payload;
        QPointer<VpcdLink> link; // where a PC/SC response goes
    };
    struct PcscSlot
    {
        QTcpServer *server = nullptr;
        VpcdLink *link = nullptr;
        PcscFirmware firmware;
    };
    static constexpr int kPcscSlots = 2;

    void onMasterReadable();
    void onMasterWritable();
    void advance();
    void takeArrivedRequests();
    void runModule();
    void finishRequest(const Request &request);
    int processingMs();
    QByteArray answer(quint8 cmd, const QByteArray &payload);
    void takeVpcdConnection(int slot);
    void takeVpcdMessage(int slot, const QByteArray &message);
    void answerApdu(const Request &request);
    SimCard *fieldCard();
    // The card that answers a request other than a find: under SelectFind only a found one.
    SimCard *selectedCard();
    void queueReply(QByteArray reply);
    void pump();
    void scheduleNext();
    qint64 byteNs() const;
    void closePty();

    QString placeCommand(const QString &argument);
    void putOnField(const SimCard &card);
    QString listCommand() const;
    QString dumpCommand(const QStringList &args) const;
    QString saveCommand(const QString &argument) const;

    int m_masterFd = -1;
    int m_slaveFd = -1;
    QString m_slavePath;
    QString m_linkPath;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer *m_timer = nullptr;
    std::unique_ptr<FrameParser> m_parser;
    QElapsedTimer m_clock;

    bool m_pcsc = false;
    PcscSlot m_pcscSlots[kPcscSlots];
    const PcscDialect *m_pcscDialect = nullptr;

    QMap<QByteArray, SimCard> m_deck;
    QByteArray m_fieldSerial;
    SelectMode m_selectMode = SelectAuto;
    bool m_found = false; // a find has seen the card on the field since it was laid there

    std::deque<Request> m_incoming; // still on the wire
    std::deque<Request> m_waiting;  // in, behind the one the module is busy with
    bool m_busy = false;
    Request m_current = {};
    qint64 m_busyUntilNs = 0;
    qint64 m_moduleFreeNs = 0;
    qint64 m_rxLineFreeNs = 0; // baud pacing: when the last byte read so far is in

    std::deque<PendingReply> m_pending; // waiting for their delay
    QByteArray m_tx;                    // due, not yet written
    qint64 m_nextByteNs = 0;            // baud pacing: when the next byte starts on the wire

    QRandomGenerator m_random{kDefaultSeed};
    int m_latencyMinMs = 0;
    int m_latencyMaxMs = 0;
    int m_lateCount = 0;
    int m_lateMs = 0;
    int m_repeatCount = 0;
    int m_shortReadBytes = -1;
    bool m_cardWritten = false; // by the request in hand

    int m_dropCount = 0;
    int m_delayMs = 0;
    Corruption m_corruption = CorruptNone;
    bool m_split = false;
    int m_pullAfter = -1;
    qint64 m_lineBytesIn = 0;
    qint64 m_lineBytesOut = 0;
    int m_baud = 0;
};

#endif // READERSIMULATOR_H
