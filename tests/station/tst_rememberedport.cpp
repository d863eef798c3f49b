// The port and baud rate that last opened are offered again at the next start.

#include "stationfixture.h"

#include "stationpaths.h"
#include "windowstate.h"

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    fx.window->close();
    fx.window.reset();
    fx.window = std::make_unique<MainWindow>();
    fx.window->show();
}

} // namespace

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

private:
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
    const QByteArray configBefore = readFile(StationPaths::active().userConfigFile());
    // Nothing remembered yet: the box starts as it always did.
    QVERIFY(portBox(*fx)->currentText() != fx->simulator.portName());

    baudBox(*fx)->setCurrentText(baud);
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
    QCOMPARE(state.value(QStringLiteral("port/name")).toString(), fx->simulator.portName());
    QCOMPARE(state.value(QStringLiteral("port/baud")).toString(), baud);
    QCOMPARE(readFile(StationPaths::active().userConfigFile()), configBefore);
}

void TestRememberedPort::failedOpenIsNotRemembered()
{
    baudBox(*fx)->setCurrentText(QStringLiteral("9600"));
    QVERIFY(fx->openPort());
    fx->action("actionstopCard")->trigger();
    QVERIFY(fx->widget<QWidget>("widget_main")->isHidden());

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

    const QStringList ports = {QStringLiteral("ttyS0 串口"), QStringLiteral("ttyUSB0 USB 串口")};
    QTest::newRow("listed port, by its name") << ports << "ttyUSB0" << 57600 << "ttyUSB0 USB 串口"
                                              << "57600";
    QTest::newRow("port no longer listed is typed in")
        << ports << "/dev/ttyACM3" << 9600 << "/dev/ttyACM3"
        << "9600";
    QTest::newRow("name is not a prefix match") << ports << "ttyS" << 9600 << "ttyS"
                                                << "9600";
    QTest::newRow("baud rate the box does not offer") << ports << "ttyS0" << 12345 << "ttyS0 串口"
                                                      << "57600";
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
    baud.setCurrentIndex(1);

    WindowState{remembered, rememberedBaud}.preselect(&port, &baud);
    QCOMPARE(port.currentText(), portText);
    QCOMPARE(baud.currentText(), baudText);
}

QTEST_MAIN(TestRememberedPort)
#include "tst_rememberedport.moc"
