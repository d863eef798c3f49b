// One station in a process of its own, for the tests and benchmarks that run several counters on
// one shared record store: the station fixture's window and simulated reader, with [records]
// naming a PostgreSQL database, driven a line at a time over standard input (StationProcess is the
// other end). Each command gets one reply line "= ..."; meanwhile the station's pane lines, its
// message boxes (answered at once), status bar and store state come as "log", "alert", "status"
// and "store" lines, and each check of its receipts against the store as a "receipts" line.
//
//   stationchild --station NAME --account admin|guest --folder DIR --host H[,H2] --port P[,P2]
//                --database D --user U --password-file F [--target-session-attrs A]

#include "journalcuts.h"

#include "fieldcodecs.h"
#include "recordstore.h"

#include <QApplication>
#include <QCheckBox>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QPointer>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include <cerrno>
#include <deque>
#include <unistd.h>

namespace {

constexpr int kOperationWaitMs = 30000;

// Pane texts that end a write the operator started.
const QStringList kConclusions = {QStringLiteral("写卡失败，请重新尝试."), QStringLiteral("写卡未完成，请将卡片放回读卡器核对."),
                                  QStringLiteral("操作记录写入数据库成功."), QStringLiteral("操作记录写入数据库失败."),
                                  QStringLiteral("修改密码成功.")};

void writeLine(const QString &line)
{
    QByteArray bytes = line.toUtf8();
    bytes.replace('\n', ' ');
    bytes += '\n';
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}

QString stateName(RecordStore::State state)
{
    switch (state) {
    case RecordStore::State::Connecting:
        return QStringLiteral("connecting");
    case RecordStore::State::Ready:
        return QStringLiteral("ready");
    case RecordStore::State::Unreachable:
        return QStringLiteral("unreachable");
    case RecordStore::State::Unusable:
        return QStringLiteral("unusable");
    case RecordStore::State::Outdated:
        return QStringLiteral("outdated");
    }
    return QStringLiteral("?");
}

} // namespace

class StationChild : public QObject
{
    Q_OBJECT

public:
    explicit StationChild(const StationConfig &config) : fx(config)
    {
        if (!fx.isReady())
            return;
        // The parent reads log.txt after a failure; its own temporary folder goes at the end.
        fx.workDir.setAutoRemove(false);
        qApp->installEventFilter(this);
        connect(fx.widget<QTextBrowser>("textBrowser"), &QTextBrowser::textChanged, this,
                &StationChild::reportPane);
        connect(fx.window->statusBar(), &QStatusBar::messageChanged, this,
                [](const QString &text) { writeLine(QStringLiteral("status ") + text); });
        store = fx.window->findChild<RecordStore *>();
        connect(store, &RecordStore::stateChanged, this, [this](RecordStore::State state) {
            writeLine(QStringLiteral("store ") + stateName(state));
            // After the flow has taken the change: whether it will read its card again.
            qDebug("store %s: read concluded %d, idle %d", qPrintable(stateName(state)), fx.flow()->isReadConcluded(),
                   fx.flow()->isIdle());
        });
        connect(store, &RecordStore::receiptsChecked, this,
                [](const ReceiptCheck &check) { writeLine(QStringLiteral("receipts ") + check.text()); });
        input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(input, &QSocketNotifier::activated, this, &StationChild::readInput);
        // Issues take the number the store proposes unless a command names one.
        fx.widget<QCheckBox>("checkBox_autoid")->setChecked(true);
        gapTimer.setTimerType(Qt::PreciseTimer);
        connect(&gapTimer, &QTimer::timeout, this, &StationChild::tick);
        ready = true;
        writeLine(QStringLiteral("ready ") + fx.workDir.path());
    }

    bool isReady() const { return ready; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show)
            return false;
        if (auto *box = qobject_cast<MyMessageBox *>(watched)) {
            lastAlertText = box->text();
            writeLine(QStringLiteral("alert ") + lastAlertText);
            ++alerts;
            QPointer<MyMessageBox> guard(box);
            QTimer::singleShot(0, this, [guard] {
                if (guard)
                    pressDialogAnswer(guard, AnswerOk);
            });
        } else if (auto *dialog = qobject_cast<InputDialog *>(watched)) {
            QPointer<InputDialog> guard(dialog);
            const QString text = dialogInput;
            dialogInput.clear();
            QTimer::singleShot(0, this, [guard, text] {
                if (!guard)
                    return;
                guard->findChild<QLineEdit *>(QStringLiteral("lineEdit_money"))->setText(text);
                pressDialogAnswer(guard, text.isEmpty() ? AnswerCancel : AnswerOk);
            });
        }
        return false;
    }

private:
    void readInput()
    {
        char buffer[65536];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            // The parent has gone: nobody is left to drive the station.
            input->setEnabled(false);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            return;
        }
        pendingBytes.append(buffer, int(got));
        int end = -1;
        while ((end = pendingBytes.indexOf('\n')) >= 0) {
            commands.push_back(QString::fromUtf8(pendingBytes.left(end)).trimmed());
            pendingBytes.remove(0, end + 1);
        }
        QTimer::singleShot(0, this, &StationChild::processNext);
    }

    // One command at a time: a command that waits spins an event loop, where more input may come.
    void processNext()
    {
        if (busy)
            return;
        while (!commands.empty()) {
            const QString command = commands.front();
            commands.pop_front();
            busy = true;
            const QString reply = run(command);
            busy = false;
            writeLine(QStringLiteral("= ") + reply);
            if (command == QLatin1String("quit")) {
                fx.window->close();
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
                return;
            }
        }
    }

    // Only the new lines, block by block: reading the whole pane at every change made the harness
    // itself pause the event loop it measures, the longer the run the more.
    void reportPane()
    {
        const QTextDocument *pane = fx.widget<QTextBrowser>("textBrowser")->document();
        const int lines = pane->isEmpty() ? 0 : pane->blockCount();
        if (lines < paneLinesSent)
            paneLinesSent = 0; // cleared
        for (int i = paneLinesSent; i < lines; ++i) {
            const QString line = pane->findBlockByNumber(i).text();
            const QString text = line.mid(line.indexOf(QLatin1Char('|')) + 1);
            paneTexts << text;
            conclusions += kConclusions.contains(text) ? 1 : 0;
            writeLine(QStringLiteral("log ") + text);
        }
        paneLinesSent = lines;
    }

    void tick()
    {
        const qint64 now = gapClock.nsecsElapsed();
        if (lastTickNs >= 0)
            longestGapNs = qMax(longestGapNs, now - lastTickNs);
        lastTickNs = now;
        ++ticks;
    }

    // Presses a button of an operation and waits for the write it starts to end, or for the
    // message that refuses it.
    QString operate(const std::function<void()> &press)
    {
        const int concluded = conclusions;
        const int alerted = alerts;
        const int seen = paneTexts.size();
        press();
        if (!runUntil([&] { return alerts > alerted || conclusions > concluded; }, kOperationWaitMs))
            return QStringLiteral("timeout");
        if (alerts > alerted)
            return QStringLiteral("alert ") + lastAlertText;
        for (const QString &text : paneTexts.mid(seen)) {
            if (kConclusions.contains(text))
                return QStringLiteral("done ") + text;
        }
        return QStringLiteral("done ?");
    }

    QString run(const QString &command)
    {
        const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString verb = words.value(0);
        if (verb == QLatin1String("open"))
            return fx.openPort() ? QStringLiteral("ok") : QStringLiteral("error the port did not open");
        if (verb == QLatin1String("ping"))
            return QStringLiteral("ok");
        if (verb == QLatin1String("sim"))
            return fx.simulator.command(command.mid(command.indexOf(QLatin1String("sim")) + 4))
                .section(QLatin1Char('\n'), 0, 0);
        if (verb == QLatin1String("put"))
            return fx.simulator.placeDump(QByteArray::fromHex(words.value(1).toLatin1())) ? QStringLiteral("ok")
                                                                                           : QStringLiteral("error");
        if (verb == QLatin1String("take")) {
            // Off the reader only if it lies there: the card on the field may be another's.
            if (fx.simulator.fieldSerial() == QByteArray::fromHex(words.value(1).toLatin1()))
                fx.simulator.removeCard();
            return QStringLiteral("ok");
        }
        if (verb == QLatin1String("calm")) {
            cut.reset();
            putSlippedBack();
            fault.reset();
            fx.simulator.lateReplies(0, 0);
            fx.simulator.dropReplies(0);
            return QStringLiteral("ok");
        }
        if (verb == QLatin1String("dump")) {
            const QByteArray dump = fx.simulator.cardDump(QByteArray::fromHex(words.value(1).toLatin1()));
            return dump.isEmpty() ? QStringLiteral("error no such card")
                                  : QStringLiteral("ok ") + QString::fromLatin1(dump.toHex());
        }
        if (verb == QLatin1String("wait-empty"))
            return runUntil([this] { return !fx.flow()->isReadConcluded(); }, kOperationWaitMs) ? QStringLiteral("ok")
                                                                                              : QStringLiteral("timeout");
        if (verb == QLatin1String("wait-read"))
            return waitRead(QByteArray::fromHex(words.value(1).toLatin1()));
        if (verb == QLatin1String("form")) {
            const QLineEdit *edit = fx.edit(words.value(1).toLatin1().constData());
            return edit ? QStringLiteral("ok ") + edit->text() : QStringLiteral("error no such field");
        }
        if (verb == QLatin1String("status"))
            return QStringLiteral("ok ") + fx.window->statusBar()->currentMessage();
        if (verb == QLatin1String("state")) {
            const CardFlow *flow = fx.flow();
            return QStringLiteral("ok serial %1 concluded %2 result %3 kind %4 writing %5 idle %6 store %7")
                .arg(flow->serialText())
                .arg(flow->isReadConcluded())
                .arg(int(flow->result()))
                .arg(int(flow->kind()))
                .arg(flow->isWriting())
                .arg(flow->isIdle())
                .arg(stateName(store->state()));
        }
        if (verb == QLatin1String("store"))
            return QStringLiteral("ok ") + stateName(store->state());
        if (verb == QLatin1String("cut"))
            return armCut(words.value(1), words.value(2).toInt());
        if (verb == QLatin1String("slip"))
            return armSlip(words.value(1).toInt(), words.value(2).toInt());
        if (verb == QLatin1String("late-write"))
            return armLateWrite(words.value(1).toInt(), words.value(2).toInt());
        if (verb == QLatin1String("issue"))
            return operate([&] { pressIssue(words.value(1), words.value(2), words.value(3)); });
        if (verb == QLatin1String("recharge") || verb == QLatin1String("deduct")) {
            dialogInput = words.value(1);
            const QString outcome = operate([&] {
                fx.button(verb == QLatin1String("recharge") ? "pushButton_charger" : "pushButton_deduct")->click();
            });
            // Refused before its dialog: the amount must not answer a later one.
            dialogInput.clear();
            return outcome;
        }
        if (verb == QLatin1String("cancel"))
            return operate([&] { fx.button("pushButton_clear")->click(); });
        if (verb == QLatin1String("gaps")) {
            if (words.value(1) == QLatin1String("start")) {
                longestGapNs = 0;
                lastTickNs = -1;
                ticks = 0;
                gapClock.start();
                gapTimer.start(1);
                return QStringLiteral("ok");
            }
            return QStringLiteral("ok %1 %2").arg(longestGapNs / 1e6, 0, 'f', 2).arg(ticks);
        }
        if (verb == QLatin1String("quit"))
            return QStringLiteral("ok");
        return QStringLiteral("error unknown command: ") + command;
    }

    // The card's read has ended, the form shows it and the station is back to reading:
    // "ok RESULT KIND".
    QString waitRead(const QByteArray &serial)
    {
        CardFlow *flow = fx.flow();
        const QString serialText = cardSerialText(serial);
        const bool read = runUntil(
            [&] {
                if (!flow->isReadConcluded() || flow->serial() != serial || flow->mode() != CardFlow::ModeRead)
                    return false;
                // A new card is shown once the store has proposed its number.
                return flow->result() != CardFlow::CardResult(CardSession::ResultOk) ||
                       fx.edit("lineEdit_phyId")->text() == serialText;
            },
            kOperationWaitMs);
        if (!read)
            return QStringLiteral("timeout");
        return QStringLiteral("ok %1 %2").arg(int(flow->result())).arg(int(flow->kind()));
    }

    // Cuts of the next write, counted in its requests as in the journal's own tests.
    QString armCut(const QString &where, int count)
    {
        cut = std::make_unique<CardCut>(fx);
        if (where == QLatin1String("before-verify"))
            cut->beforeRequest(CmdVerifyKeyA, count);
        else if (where == QLatin1String("before-write"))
            cut->beforeRequest(CmdWriteSector, count);
        else if (where == QLatin1String("after-write"))
            cut->afterRequest(CmdWriteSector, count, false);
        else if (where == QLatin1String("after-write-drop"))
            cut->afterRequest(CmdWriteSector, count, true);
        else if (where == QLatin1String("off"))
            cut.reset();
        else
            return QStringLiteral("error unknown cut: ") + where;
        return QStringLiteral("ok");
    }

    // The card slips off right after the count-th block write and is back ms later, or at the
    // next "calm", whichever comes first.
    QString armSlip(int count, int ms)
    {
        fault = std::make_unique<QObject>();
        auto *back = new QTimer(fault.get());
        back->setSingleShot(true);
        connect(back, &QTimer::timeout, this, &StationChild::putSlippedBack);
        auto seen = std::make_shared<int>(0);
        connect(&fx.simulator, &ReaderSimulator::requestHandled, fault.get(), [this, count, ms, seen, back](quint8 cmd) {
            if (cmd != CmdWriteSector || ++*seen != count)
                return;
            slipped = fx.simulator.fieldSerial();
            fx.simulator.removeCard();
            back->start(ms);
        });
        return QStringLiteral("ok");
    }

    void putSlippedBack()
    {
        if (!slipped.isEmpty())
            fx.simulator.placeCard(slipped);
        slipped.clear();
    }

    // The count-th block write's reply goes out ms late, the module busy meanwhile.
    QString armLateWrite(int count, int ms)
    {
        fault = std::make_unique<QObject>();
        auto seen = std::make_shared<int>(0);
        connect(&fx.simulator, &ReaderSimulator::requestReceived, fault.get(), [this, count, ms, seen](quint8 cmd) {
            if (cmd == CmdWriteSector && ++*seen == count)
                fx.simulator.lateReplies(1, ms);
        });
        return QStringLiteral("ok");
    }

    // TYPE wallet|auth, AMOUNT in yuan, NUMBER hex digits or "auto" for the store's proposal.
    void pressIssue(const QString &type, const QString &amount, const QString &number)
    {
        const bool wallet = type != QLatin1String("auth");
        fx.widget<QRadioButton>(wallet ? "radioButton_wallet" : "radioButton_author")->setChecked(true);
        fx.edit("lineEdit_name")->setText(QStringLiteral("王五"));
        fx.edit("lineEdit_phone")->setText(QStringLiteral("13800001111"));
        fx.edit("lineEdit_identyNum")->setText(QStringLiteral("440101199001011234"));
        if (wallet)
            fx.edit("lineEdit_cur_money")->setText(amount);
        if (number != QLatin1String("auto"))
            fx.edit("lineEdit_cardID")->setText(number);
        fx.button("pushButton_sendcard")->click();
    }

    StationFixture fx;
    RecordStore *store = nullptr;
    QSocketNotifier *input = nullptr;
    QByteArray pendingBytes;
    std::deque<QString> commands;
    bool busy = false;
    bool ready = false;
    int paneLinesSent = 0;
    QStringList paneTexts; // every line the pane has shown, after its time stamp
    int conclusions = 0;   // of them, those that end a write
    int alerts = 0;
    QString lastAlertText;
    QString dialogInput;
    std::unique_ptr<CardCut> cut;
    std::unique_ptr<QObject> fault;
    QByteArray slipped; // off the reader until the slip ends

    QTimer gapTimer;
    QElapsedTimer gapClock;
    qint64 lastTickNs = -1;
    qint64 longestGapNs = 0;
    qint64 ticks = 0;
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption station(QStringLiteral("station"), QStringLiteral("counter name"), QStringLiteral("NAME"));
    const QCommandLineOption account(QStringLiteral("account"), QStringLiteral("admin or guest"),
                                     QStringLiteral("NAME"), QStringLiteral("admin"));
    const QCommandLineOption folder(QStringLiteral("folder"), QStringLiteral("parent of the working folder"),
                                    QStringLiteral("DIR"));
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("socket folder"), QStringLiteral("DIR"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("port"), QStringLiteral("N"));
    const QCommandLineOption database(QStringLiteral("database"), QStringLiteral("database"), QStringLiteral("NAME"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("role"), QStringLiteral("NAME"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QStringLiteral("password file"),
                                          QStringLiteral("FILE"));
    const QCommandLineOption sessionAttrs(QStringLiteral("target-session-attrs"),
                                          QStringLiteral("libpq's target_session_attrs"), QStringLiteral("ATTRS"));
    parser.addOptions({station, account, folder, host, port, database, user, passwordFile, sessionAttrs});
    parser.process(app);

    StationConfig config;
    config.account = parser.value(account) == QLatin1String("guest") ? AccountGuest : AccountAdmin;
    config.parentFolder = parser.value(folder);
    const QString records[][2] = {{QStringLiteral("driver"), QStringLiteral("QPSQL")},
                                  {QStringLiteral("host"), parser.value(host)},
                                  {QStringLiteral("port"), parser.value(port)},
                                  {QStringLiteral("database"), parser.value(database)},
                                  {QStringLiteral("user"), parser.value(user)},
                                  {QStringLiteral("password_file"), parser.value(passwordFile)},
                                  {QStringLiteral("station"), parser.value(station)},
                                  {QStringLiteral("target_session_attrs"), parser.value(sessionAttrs)}};
    config.beforeWindow = [&records](StationFixture &) {
        QSettings ini(QStringLiteral("userconfig.ini"), QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("records"));
        for (const auto &entry : records)
            ini.setValue(entry[0], entry[1]);
    };
    StationChild child(config);
    if (!child.isReady()) {
        writeLine(QStringLiteral("failed the station did not start"));
        return 1;
    }
    return app.exec();
}

#include "stationchild.moc"
