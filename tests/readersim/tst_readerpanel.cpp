// The reader panel driving an in-process ReaderSimulator, with the station's CardReader on the line.

#include "cardreader.h"
#include "readerpanel.h"
#include "readersimulator.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kWaitMs = 5000;
// Sector 6 owns blocks 24 to 27. The panel is expected to mark three sectors from here on, which
// makes blocks 24 to 35.
constexpr int kBaseSector = 6;
constexpr int kDataColumn = 2;
constexpr int kNoteColumn = 3;
const QByteArray kTransportKey = QByteArray::fromHex("FFFFFFFFFFFF");

// Borrows the buffer of data, so the pointer holds only while data lives and stays unchanged.
const quint8 *bytes(const QByteArray &data)
{
    return reinterpret_cast<const quint8 *>(data.constData());
}

// Hex as the panel shows it: upper case, a blank between bytes.
QString shown(const QByteArray &data)
{
    // toHex(' ') puts blanks between bytes but none at the end, so a 4-byte serial is a prefix of
    // the text of its block 0.
    return QString::fromLatin1(data.toHex(' ').toUpper());
}

} // namespace

// Presses the panel's own widgets, found by object name, and checks the outcome against the
// panel's view and list and the simulator's state. The first test also puts a CardReader on the
// line.
class TestReaderPanel : public QObject
{
    Q_OBJECT

private slots:
    void buttonsDriveTheSimulator();
    void pcscReaderOffersItsFaultsOnly();

private:
    template <typename T> T *child(QWidget &panel, const char *name)
    {
        // The search covers nested children and needs both name and type to match. A missing
        // widget ends the program through qFatal, because QVERIFY can only return from a void
        // function.
        T *widget = panel.findChild<T *>(QLatin1String(name));
        if (!widget)
            qFatal("no widget %s", name);
        return widget;
    }
    // Answers the next file dialog with path, as a trainer would.
    void answerFileDialog(const QString &path)
    {
        // Call this before the click: a modal dialog runs its own event loop inside click(), and
        // the queued timer fires there. The path is captured by value because the lambda runs
        // after this function has returned.
        QTimer::singleShot(0, this, [path] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            dialog->selectFile(path);
            // accept() is protected in QFileDialog, so it is reached by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        });
    }
};

void TestReaderPanel::buttonsDriveTheSimulator()
{
    // Declared before the panel and so destroyed after it, since the panel is given a pointer to
    // it.
    ReaderSimulator simulator;
    QString error;
    QVERIFY2(simulator.start(&error), qPrintable(error));
    ReaderPanel panel(&simulator, simulator.portName(), kBaseSector);
    panel.show();
    auto *view = child<QTableWidget>(panel, "cardView");
    auto *cards = child<QListWidget>(panel, "cardList");

    child<QPushButton>(panel, "copyButton")->click();
    QCOMPARE(child<QLineEdit>(panel, "portEdit")->text(), simulator.portName());
    QCOMPARE(QGuiApplication::clipboard()->text(), simulator.portName());

    // Place a new card: on the field, in the list, block 0 with its serial in the view.
    child<QPushButton>(panel, "placeNewButton")->click();
    const QByteArray serial = simulator.fieldSerial();
    QCOMPARE(serial.size(), 4);
    QCOMPARE(cards->count(), 1);
    QVERIFY(view->item(0, kDataColumn)->text().startsWith(shown(serial)));
    QCOMPARE(view->rowCount(), 64);
    for (int block = 0; block < 64; ++block) {
        const bool trailer = block % 4 == 3;
        // Sectors 6, 7 and 8: block 35 / 4 is 8 and counts, block 36 / 4 is 9 and does not.
        const bool station = block / 4 >= kBaseSector && block / 4 < kBaseSector + 3;
        // A note is due on trailers, station sectors and block 0. So block 1 must have none, while
        // blocks 0, 24 and 63 must have one.
        QCOMPARE(view->item(block, kNoteColumn)->text().isEmpty(), !trailer && !station && block != 0);
        // Row 0 can stand for the plain background because sector 0 is outside the station's three
        // sectors.
        QCOMPARE(view->item(block, kDataColumn)->background() != view->item(0, kDataColumn)->background(),
                 station);
    }

    // The station writes a block of its first data sector: the view shows it without being asked.
    CardReader reader;
    reader.start();
    QVERIFY(reader.openPort(simulator.portName(), 115200));
    QSignalSpy verified(&reader, &CardReader::M1_VerifyKeyAFinish);
    reader.M1_VerifyKeyA(bytes(kTransportKey), kBaseSector);
    QVERIFY(verified.wait(kWaitMs));
    const QByteArray data = QByteArray::fromHex("11000000000004D2000000000000ABCD");
    QSignalSpy written(&reader, &CardReader::M1_WriteSectorFinish);
    // The block number counts within the sector, so the view shows this write in row 6 * 4 + 1 =
    // 25.
    reader.M1_WriteSector(bytes(data), kBaseSector, 1);
    QVERIFY(written.wait(kWaitMs));
    QCOMPARE(written.at(0).at(0).value<M1CardResponse>().status, kStatusOk);
    QCOMPARE(view->item(kBaseSector * 4 + 1, kDataColumn)->text(), shown(data));

    // Save the card, take it away, bring it back from the list and from the saved dump.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("card.bin"));
    answerFileDialog(path);
    child<QPushButton>(panel, "saveDumpButton")->click();
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), simulator.cardDump(serial));

    child<QPushButton>(panel, "takeAwayButton")->click();
    QVERIFY(simulator.fieldSerial().isEmpty());
    QVERIFY(view->item(0, kDataColumn)->text().isEmpty());
    QCOMPARE(child<QLabel>(panel, "fieldLabel")->text(), QStringLiteral("场内无卡"));

    child<QPushButton>(panel, "placeNewButton")->click();
    QCOMPARE(cards->count(), 2);
    QVERIFY(simulator.fieldSerial() != serial);
    // The list writes serials without the blanks that shown() adds. Matching the start leaves room
    // for more text after the serial.
    const QList<QListWidgetItem *> first =
        cards->findItems(QString::fromLatin1(serial.toHex().toUpper()), Qt::MatchStartsWith);
    QCOMPARE(first.size(), 1);
    cards->setCurrentItem(first.at(0));
    child<QPushButton>(panel, "placeChosenButton")->click();
    QCOMPARE(simulator.fieldSerial(), serial);
    QCOMPARE(view->item(kBaseSector * 4 + 1, kDataColumn)->text(), shown(data));

    // Emptying the field first means the serial found below can only have come from the loaded
    // dump.
    child<QPushButton>(panel, "takeAwayButton")->click();
    answerFileDialog(path);
    child<QPushButton>(panel, "loadDumpButton")->click();
    QCOMPARE(simulator.fieldSerial(), serial);
    QCOMPARE(view->item(kBaseSector * 4 + 1, kDataColumn)->text(), shown(data));

    // A fault switch acts on the line: no reply while on, replies again once off.
    child<QCheckBox>(panel, "dropCheck")->setChecked(true);
    QSignalSpy found(&reader, &CardReader::M1_FindCardFinish);
    QSignalSpy handled(&simulator, &ReaderSimulator::requestHandled);
    reader.M1_FindCard();
    // The switch has to stay on until the request has been handled, or its reply could still go
    // out.
    QVERIFY(handled.wait(kWaitMs));
    child<QCheckBox>(panel, "dropCheck")->setChecked(false);
    reader.M1_FindCard();
    QVERIFY(found.wait(kWaitMs));
    QCOMPARE(found.size(), 1); // replies keep their order, so the first one is known lost

    reader.closePort();
    reader.stopWorker();
    reader.wait();
}

void TestReaderPanel::pcscReaderOffersItsFaultsOnly()
{
    ReaderSimulator simulator;
    QString error;
    // Port 0 leaves the choice to the system, so the address can be built from pcscPort() only
    // after the start.
    QVERIFY2(simulator.startPcsc(0, &error), qPrintable(error));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(simulator.pcscPort());
    ReaderPanel panel(&simulator, address, kBaseSector);
    panel.show();
    QCOMPARE(child<QLineEdit>(panel, "portEdit")->text(), address);
    QVERIFY(!child<QLabel>(panel, "portLabel")->text().contains(QStringLiteral("串口")));
    // Looking the widgets up as plain QWidget lets one loop cover check boxes, spin boxes and
    // buttons. The name doubles as the failure message.
    for (const char *lineFault : {"dropCheck", "splitCheck", "delayCheck", "delaySpin", "corruptButton"})
        QVERIFY2(!child<QWidget>(panel, lineFault)->isEnabled(), lineFault);
    for (const char *fault : {"lateButton", "lateSpin", "pullAfterButton", "pullAfterSpin"})
        QVERIFY2(child<QWidget>(panel, fault)->isEnabled(), fault);
}

QTEST_MAIN(TestReaderPanel)
#include "tst_readerpanel.moc"
