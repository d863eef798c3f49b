// The port box's entries: serial ports and PC/SC readers, what each opens, and the baud rate box
// that only a serial port uses. No pcscd needed: readers are put in the box by hand.

#include "stationfixture.h"

#include "portentry.h"
#include "stationpaths.h"

#include <QFileInfo>

namespace {

// The blanks matter: a lookup that cut the name at its first blank would return "Desk" and fail
// the name check.
const QString kReader = QStringLiteral("Desk Reader 00 00");
// Too wide for the box on purpose. The checks rely on how it starts and on its closing ") 00 01",
// so both ends have to survive the shortening.
const QString kLongReader =
    QStringLiteral("Contactless Desk Reader With A Long Model Name "
                   "[Contactless Desk Reader Interface] (012345678901234567890123) 00 01");

// Entries as the window lists them, in this order.
void fillBox(QComboBox *box)
{
    // The box may be the window's own and already hold entries. The tests address these four by
    // index, 0 and 1 for serial ports, 2 and 3 for readers, so nothing may stand before them.
    box->clear();
    addSerialPortEntry(box, QStringLiteral("ttyS0"), QStringLiteral("串口"));
    addSerialPortEntry(box, QStringLiteral("ttyUSB0"), QString());
    addPcscReaderEntry(box, kReader);
    addPcscReaderEntry(box, kLongReader);
}

// How a data row brings the box to its state before the choice is read. Rows carry it as int.
enum Choice
{
    ChooseIndex, // the entry at index
    TypeText,    // text typed over the entry at index
    EnterText    // text typed and entered: the box adds it as an entry of its own
};

} // namespace

// The first two tests work on a bare combo box, the last two on the window of a StationFixture.
// Each builds its own, so no state passes between them and their order is free.
class TestPortPanel : public QObject
{
    Q_OBJECT

private slots:
    void chosenEntry_data();
    void chosenEntry();
    void longNameLosesItsMiddle();
    void baudRateOnlyForSerial_data();
    void baudRateOnlyForSerial();
    void readerNotThereRefused();
};

void TestPortPanel::chosenEntry_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("text");
    QTest::addColumn<PortEntry>("opens");

    const PortEntry::Kind serial = PortEntry::Serial;
    QTest::newRow("serial port with its description")
        << int(ChooseIndex) << 0 << QString() << PortEntry{serial, QStringLiteral("ttyS0")};
    QTest::newRow("serial port without description")
        << int(ChooseIndex) << 1 << QString() << PortEntry{serial, QStringLiteral("ttyUSB0")};
    QTest::newRow("reader: its whole name, not the text up to a blank")
        << int(ChooseIndex) << 2 << QString() << PortEntry{PortEntry::Pcsc, kReader};
    QTest::newRow("reader shown shortened")
        << int(ChooseIndex) << 3 << QString() << PortEntry{PortEntry::Pcsc, kLongReader};
    // Typing leaves the current index on the reader at 2, so the entry's stored data no longer
    // describes what is shown. The text has to win, and typed text means a serial port.
    QTest::newRow("path typed over a reader") << int(TypeText) << 2 << QStringLiteral("/dev/pts/7")
                                              << PortEntry{serial, QStringLiteral("/dev/pts/7")};
    // Typed text is cut at its first blank, as a listed "name description" would be: this row must
    // open "/dev/ttyACM0".
    QTest::newRow("typed text ends at its first blank")
        << int(TypeText) << 0 << QStringLiteral("/dev/ttyACM0 读卡器")
        << PortEntry{serial, QStringLiteral("/dev/ttyACM0")};
    QTest::newRow("typed and entered") << int(EnterText) << 2 << QStringLiteral("/dev/ttyACM1 x")
                                       << PortEntry{serial, QStringLiteral("/dev/ttyACM1")};
}

void TestPortPanel::chosenEntry()
{
    QFETCH(int, choice);
    QFETCH(int, index);
    QFETCH(QString, text);
    QFETCH(PortEntry, opens);

    QComboBox box;
    // Needed before any typing: a box that is not editable has no line edit and ignores
    // setEditText.
    box.setEditable(true);
    fillBox(&box);
    box.setCurrentIndex(index);
    if (choice != ChooseIndex)
        box.setEditText(text);
    // Return makes an editable box append the text by its default insert policy: four entries
    // become five and index 4 becomes current. That entry did not come from the add functions, yet
    // must still open as a serial port under "/dev/ttyACM1".
    if (choice == EnterText) {
        QTest::keyClick(box.lineEdit(), Qt::Key_Return);
        QCOMPARE(box.count(), 5);
        QCOMPARE(box.currentIndex(), 4);
    }
    const PortEntry chosen = chosenPortEntry(&box);
    QCOMPARE(int(chosen.kind), int(opens.kind));
    QCOMPARE(chosen.name, opens.name);
}

void TestPortPanel::longNameLosesItsMiddle()
{
    QComboBox box;
    box.setEditable(true);
    fillBox(&box);
    const QString shown = box.itemText(3);
    // The limit is a pixel width, kPortEntryMaxChars average characters of the line edit's font,
    // not a count of characters. Hence the shown text is measured instead of its length being
    // compared.
    const QFontMetrics metrics(box.lineEdit()->font());
    QVERIFY(metrics.horizontalAdvance(shown) <= kPortEntryMaxChars * metrics.averageCharWidth());
    QVERIFY2(shown.startsWith(QLatin1String("PC/SC: Contactless")), qPrintable(shown));
    // The slot numbers tell two readers of one model apart.
    QVERIFY2(shown.endsWith(QLatin1String(") 00 01")), qPrintable(shown));
    QCOMPARE(box.itemData(3, Qt::ToolTipRole).toString(), QStringLiteral("PC/SC: ") + kLongReader);
    // Short names are shown whole, with no tooltip.
    QCOMPARE(box.itemText(2), QStringLiteral("PC/SC: ") + kReader);
    QVERIFY(!box.itemData(2, Qt::ToolTipRole).isValid());
    // The full name finds entry 3 although the shown text lacks its middle, so the search cannot
    // rest on the text. The kind belongs to the match too: the same name as a serial port finds
    // nothing, -1.
    QCOMPARE(findPortEntry(&box, {PortEntry::Pcsc, kLongReader}), 3);
    QCOMPARE(findPortEntry(&box, {PortEntry::Serial, kLongReader}), -1);
}

void TestPortPanel::baudRateOnlyForSerial_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("typed"); // empty: nothing typed
    QTest::addColumn<bool>("baudEnabled");
    QTest::newRow("serial port") << 0 << QString() << true;
    QTest::newRow("reader") << 2 << QString() << false;
    QTest::newRow("long reader") << 3 << QString() << false;
    QTest::newRow("path typed over a reader") << 2 << QStringLiteral("/dev/pts/9") << true;
}

void TestPortPanel::baudRateOnlyForSerial()
{
    QFETCH(int, index);
    QFETCH(QString, typed);
    QFETCH(bool, baudEnabled);

    StationFixture fx;
    QVERIFY(fx.isReady());
    auto *port = fx.widget<QComboBox>("comboBox_port");
    auto *baud = fx.widget<QComboBox>("comboBox_bandrate");
    fillBox(port);
    // From the other state, so the box has to change.
    port->setCurrentIndex(index == 0 ? 2 : 0);
    // Row index 0 starts on the reader at 2 with the baud rate off; rows 2 and 3 start on ttyS0
    // with it on. This proves the starting state before the change under test.
    QCOMPARE(baud->isEnabled(), index != 0);
    port->setCurrentIndex(index);
    // The index stays on the reader here, so the baud rate box must follow edits of the text as
    // well as index changes: off at the reader, on again once the path is typed.
    if (!typed.isEmpty())
        port->setEditText(typed);
    QCOMPARE(baud->isEnabled(), baudEnabled);
}

void TestPortPanel::readerNotThereRefused()
{
    StationFixture fx;
    QVERIFY(fx.isReady());
    auto *port = fx.widget<QComboBox>("comboBox_port");
    addPcscReaderEntry(port, QStringLiteral("No Such Reader 00 00"));
    port->setCurrentIndex(port->count() - 1);
    QString shown;
    // Set up before the click because the message box opens and is answered while click() runs;
    // shown is filled by the time it returns.
    answerMessageBox(AnswerOk, &shown);
    fx.button("pushButton_opencom")->click();
    QCOMPARE(shown, QStringLiteral("读卡器打开失败"));
    QVERIFY(fx.widget<QWidget>("widget_main")->isHidden());
    // A refused open must leave nothing to be offered at the next start, so no state file may
    // appear.
    QVERIFY(!QFileInfo::exists(StationPaths::active().windowStateFile()));

    // The serial port still opens after it.
    QVERIFY(fx.openPort());
    QVERIFY(fx.reader()->isPortOpen());
}

QTEST_MAIN(TestPortPanel)
#include "tst_portpanel.moc"
