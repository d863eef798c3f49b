// The port and baud rate that last opened are offered again at the next start.

#include "stationfixture.h"

#include "portentry.h"
#include "stationpaths.h"
#include "windowstate.h"

namespace {

// A file that is missing or cannot be opened reads as empty, so a config file absent both before
// and after a test compares equal.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Looked up anew at each call. restart() destroys the window with its widgets, so a pointer kept
// from before it would dangle.
QComboBox *portBox(StationFixture &fx)
{
    return fx.widget<QComboBox>("comboBox_port");
}

QComboBox *baudBox(StationFixture &fx)
{
    return fx.widget<QComboBox>("comboBox_bandrate");
}

// Closes the window as the operator does and starts a new one on the same folder.
void restart(StationFixture &fx)
{
    // Closing comes first so the window gets its close event. The reset then destroys it before
    // the new one is built; assigning straight away would construct the second window while the
    // first was still alive.
    fx.window->close();
    fx.window.reset();
    fx.window = std::make_unique<MainWindow>();
    fx.window->show();
}

} // namespace

// Covers the remembered port at three levels: through the whole window with a restart, through
// preselect() on combo boxes, and through load() and save() on a state file. The window tests show
// that the parts are joined up; the data-driven ones cover the choices made in each part.
class TestRememberedPort : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void survivesRestart_data();
    void survivesRestart();
    void failedOpenIsNotRemembered();
    void preselect_data();
    void preselect();
    void preselectByKind_data();
    void preselectByKind();
    void kindInTheFile_data();
    void kindInTheFile();
    void savedLoadsBack_data();
    void savedLoadsBack();

private:
    // Made anew by init() for each test function and each data row, and destroyed by cleanup(), so
    // a port remembered in one row cannot be offered in the next.
    std::unique_ptr<StationFixture> fx;
};

void TestRememberedPort::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
}

void TestRememberedPort::cleanup()
{
    fx.reset();
}

void TestRememberedPort::survivesRestart_data()
{
    QTest::addColumn<QString>("baud");
    QTest::newRow("115200") << QStringLiteral("115200");
    QTest::newRow("9600") << QStringLiteral("9600");
}

void TestRememberedPort::survivesRestart()
{
    QFETCH(QString, baud);
    // Taken before the port is opened, so the comparison at the end shows that remembering the
    // port changed no byte of it.
    const QByteArray configBefore = readFile(StationPaths::active().userConfigFile());
    // Nothing remembered yet: the box starts as it always did.
    QVERIFY(portBox(*fx)->currentText() != fx->simulator.portName());

    baudBox(*fx)->setCurrentText(baud);
    // Makes sure the rate was really taken: on a box that is not editable, setCurrentText does
    // nothing when no entry has that text.
    QCOMPARE(baudBox(*fx)->currentText(), baud);
    QVERIFY(fx->openPort());
    restart(*fx);

    QCOMPARE(portBox(*fx)->currentText(), fx->simulator.portName());
    QCOMPARE(baudBox(*fx)->currentText(), baud);
    // The preselection opens as it stands: the operator only presses "打开串口".
    fx->button("pushButton_opencom")->click();
    QVERIFY(!fx->widget<QWidget>("widget_main")->isHidden());

    // Kept in a file of its own; userconfig.ini is the password dialog's alone.
    QSettings state(StationPaths::active().windowStateFile(), QSettings::IniFormat);
    // The kind is stored as a word, not as the enum's number, so the file does not depend on the
    // order of PortEntry::Kind.
    QCOMPARE(state.value(QStringLiteral("port/name")).toString(), fx->simulator.portName());
    QCOMPARE(state.value(QStringLiteral("port/baud")).toString(), baud);
    QCOMPARE(state.value(QStringLiteral("port/kind")).toString(), QStringLiteral("serial"));
    QCOMPARE(readFile(StationPaths::active().userConfigFile()), configBefore);
}

// First opens a good port at 9600, then fails on another at 115200. After the restart the first
// pair must come back whole.
void TestRememberedPort::failedOpenIsNotRemembered()
{
    baudBox(*fx)->setCurrentText(QStringLiteral("9600"));
    QVERIFY(fx->openPort());
    // Closes the port again; the hidden main widget confirms that the window is back at the point
    // where a port can be chosen.
    fx->action("actionstopCard")->trigger();
    QVERIFY(fx->widget<QWidget>("widget_main")->isHidden());

    // Both port and rate differ from the pair that opened, so either one leaking from the failed
    // attempt would show after the restart.
    portBox(*fx)->setEditText(QStringLiteral("/dev/no-such-reader"));
    baudBox(*fx)->setCurrentText(QStringLiteral("115200"));
    QString shown;
    answerMessageBox(AnswerOk, &shown);
    fx->button("pushButton_opencom")->click();
    QCOMPARE(shown, QStringLiteral("串口打开失败"));
    restart(*fx);

    QCOMPARE(portBox(*fx)->currentText(), fx->simulator.portName());
    QCOMPARE(baudBox(*fx)->currentText(), QStringLiteral("9600"));
}

void TestRememberedPort::preselect_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<int>("rememberedBaud");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("baudText");

    // Plain texts without the data the add functions attach. The name must therefore be found in
    // the text, up to its first blank: "ttyUSB0" selects "ttyUSB0 USB 串口".
    const QStringList ports = {QStringLiteral("ttyS0 串口"), QStringLiteral("ttyUSB0 USB 串口")};
    QTest::newRow("listed port, by its name") << ports << "ttyUSB0" << 57600 << "ttyUSB0 USB 串口"
                                              << "57600";
    QTest::newRow("port no longer listed is typed in") << ports << "/dev/ttyACM3" << 9600 << "/dev/ttyACM3"
                                                       << "9600";
    // "ttyS" begins "ttyS0" but is not its name. Selecting that entry would open a different port,
    // so the name is typed in as it stands.
    QTest::newRow("name is not a prefix match") << ports << "ttyS" << 9600 << "ttyS"
                                                << "9600";
    // The two values are applied independently: ttyS0 is selected although 12345 is not in the
    // list, and the rate stays at the 57600 set beforehand.
    QTest::newRow("baud rate the box does not offer") << ports << "ttyS0" << 12345 << "ttyS0 串口"
                                                      << "57600";
    // An empty name leaves both boxes untouched, whatever the rate.
    QTest::newRow("nothing remembered") << ports << QString() << 0 << "ttyS0 串口"
                                        << "57600";
}

void TestRememberedPort::preselect()
{
    QFETCH(QStringList, listed);
    QFETCH(QString, remembered);
    QFETCH(int, rememberedBaud);
    QFETCH(QString, portText);
    QFETCH(QString, baudText);

    QComboBox port;
    port.setEditable(true);
    port.addItems(listed);
    QComboBox baud;
    baud.addItems({QStringLiteral("115200"), QStringLiteral("57600"), QStringLiteral("9600")});
    // Starts on 57600, the middle entry, so a rate left alone can be told from one reset to the
    // first entry, 115200.
    baud.setCurrentIndex(1);

    WindowState{remembered, rememberedBaud}.preselect(&port, &baud);
    QCOMPARE(port.currentText(), portText);
    QCOMPARE(baud.currentText(), baudText);
}

void TestRememberedPort::preselectByKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<bool>("baudEnabled");

    const int serial = PortEntry::Serial;
    const int pcsc = PortEntry::Pcsc;
    // The two listed readers differ only in their last digit, so this row fails if the first
    // similar name is taken.
    QTest::newRow("listed reader") << pcsc << "Desk Reader 00 01"
                                   << "PC/SC: Desk Reader 00 01" << false;
    // Typed text counts as a serial port, so typing in an absent reader would turn it into a port
    // path. The box stays on ttyS0 instead, its current entry since filling, and the baud rate
    // stays on.
    QTest::newRow("reader no longer listed is not typed in") << pcsc << "Desk Reader 00 02"
                                                             << "ttyS0 串口" << true;
    // The name equals that of a listed reader but the kind does not, so the reader's entry is
    // passed over and the baud rate stays usable.
    QTest::newRow("serial port named as a reader is typed in") << serial << "Desk Reader 00 00"
                                                               << "Desk Reader 00 00" << true;
    QTest::newRow("serial port beside readers") << serial << "ttyUSB0"
                                                << "ttyUSB0 USB 串口" << true;
}

void TestRememberedPort::preselectByKind()
{
    QFETCH(int, kind);
    QFETCH(QString, remembered);
    QFETCH(QString, portText);
    QFETCH(bool, baudEnabled);

    // The window's own boxes: choosing a reader greys out the baud rate.
    QComboBox *port = portBox(*fx);
    port->clear();
    addSerialPortEntry(port, QStringLiteral("ttyS0"), QStringLiteral("串口"));
    addSerialPortEntry(port, QStringLiteral("ttyUSB0"), QStringLiteral("USB 串口"));
    addPcscReaderEntry(port, QStringLiteral("Desk Reader 00 00"));
    addPcscReaderEntry(port, QStringLiteral("Desk Reader 00 01"));

    // Only the port box is filled by hand; the baud rate box is switched by the window itself in
    // answer to the selection.
    WindowState{remembered, 9600, PortEntry::Kind(kind)}.preselect(port, baudBox(*fx));
    QCOMPARE(port->currentText(), portText);
    QCOMPARE(baudBox(*fx)->isEnabled(), baudEnabled);
}

void TestRememberedPort::kindInTheFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name"); // empty: nothing remembered

    QTest::newRow("file without a kind names a serial port")
        << QByteArray("[port]\nname=ttyUSB0\nbaud=9600\n") << int(PortEntry::Serial) << "ttyUSB0";
    QTest::newRow("serial") << QByteArray("[port]\nname=ttyUSB0\nbaud=9600\nkind=serial\n")
                            << int(PortEntry::Serial) << "ttyUSB0";
    // There is no baud line here: a missing rate must not keep the name and kind from loading.
    QTest::newRow("pcsc") << QByteArray("[port]\nname=Desk Reader 00 00\nkind=pcsc\n") << int(PortEntry::Pcsc)
                          << "Desk Reader 00 00";
    // An unknown kind drops the name as well. Keeping "usb:1" under the fallback kind, serial,
    // would offer it as a port path.
    QTest::newRow("kind the station does not know")
        << QByteArray("[port]\nname=usb:1\nkind=usb\n") << int(PortEntry::Serial) << QString();
}

void TestRememberedPort::kindInTheFile()
{
    QFETCH(QByteArray, file);
    QFETCH(int, kind);
    QFETCH(QString, name);

    const QString path = fx->workDir.filePath(QStringLiteral("state.ini"));
    {
        // The inner block closes the file before load() opens it; until then the bytes could still
        // sit in QFile's buffer.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
    }
    const WindowState loaded = WindowState::load(path);
    QCOMPARE(int(loaded.portKind), kind);
    QCOMPARE(loaded.portName, name);
}

void TestRememberedPort::savedLoadsBack_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    QTest::newRow("serial path") << int(PortEntry::Serial) << "/dev/ttyUSB0";
    // Reader names may hold commas, brackets and blanks.
    QTest::newRow("reader") << int(PortEntry::Pcsc) << "Reader, Model [Interface] (01) 00 00";
}

void TestRememberedPort::savedLoadsBack()
{
    QFETCH(int, kind);
    QFETCH(QString, name);
    const QString path = fx->workDir.filePath(QStringLiteral("state.ini"));
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    QVERIFY((WindowState{name, 115200, PortEntry::Kind(kind)}.save(path)));
    // Loaded into a new object from the path alone, so the values compared below can only have
    // come from the file.
    const WindowState back = WindowState::load(path);
    QCOMPARE(back.portName, name);
    QCOMPARE(back.baudRate, 115200);
    QCOMPARE(int(back.portKind), kind);
}

QTEST_MAIN(TestRememberedPort)
#include "tst_rememberedport.moc"
