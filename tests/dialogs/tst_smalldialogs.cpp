/*
 * Checks the embedded pictures, the card information dialog, and the about dialog with the
 * functions that format its build date. The dialogs are built directly and their fields found by
 * object name, so renaming a widget in a form breaks these tests. Nothing here waits for an
 * answer: each dialog is shown without blocking, if at all, and closed by clicking its button.
 */
#include "dialogabout.h"
#include "dialogcardinfo.h"
#include "imageresources.h"

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

class TestSmallDialogs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void embeddedPicturesLoad_data();
    void embeddedPicturesLoad();
    void cardInfoShowsSettings_data();
    void cardInfoShowsSettings();
    void cardInfoEditsAreDiscarded();
    void buildDate_data();
    void buildDate();
    void aboutShowsVersionAndBuildDate();
};

void TestSmallDialogs::initTestCase()
{
    initImageResources();
}

void TestSmallDialogs::embeddedPicturesLoad_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"list.png", "close_windows.png", "logo_32.png", "logo_42.png", "undo.png",
                             "close.png", "open.png", "logo_128.png", "paste.png", "cut.png"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestSmallDialogs::embeddedPicturesLoad()
{
    QFETCH(QString, name);
    // QPixmap reports no error for a missing or undecodable file; it just stays null, so this
    // check covers both.
    QVERIFY(!QPixmap(QStringLiteral(":/image/") + name).isNull());
}

void TestSmallDialogs::cardInfoShowsSettings_data()
{
    QTest::addColumn<QString>("seedKeyText");
    QTest::addColumn<int>("baseSector");
    QTest::addColumn<QString>("sectorText");

    QTest::newRow("short key, default sector") << "stationSeed01" << 6 << "6";
    QTest::newRow("full 16-byte key") << "0123456789abcdef" << 12 << "12";
    // Sector 0 is shown as "0", not as a blank field, and an empty key leaves its field empty.
    QTest::newRow("empty key") << "" << 0 << "0";
}

void TestSmallDialogs::cardInfoShowsSettings()
{
    QFETCH(QString, seedKeyText);
    QFETCH(int, baseSector);
    QFETCH(QString, sectorText);

    // The dialog is never shown, so the constructor alone must fill title and fields.
    DialogCardInfo dialog(nullptr, seedKeyText, baseSector);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("发卡信息"));
    QCOMPARE(dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->text(), seedKeyText);
    QCOMPARE(dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit_2"))->text(), sectorText);
}

void TestSmallDialogs::cardInfoEditsAreDiscarded()
{
    const QString key = QStringLiteral("stationSeed01");
    {
        // The inner scope destroys this dialog before the second one is built from the same
        // arguments, so an edit could only reappear if it had been kept outside the dialog.
        DialogCardInfo dialog(nullptr, key, 6);
        dialog.show();
        dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(QStringLiteral("changed"));
        dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit_2"))->setText(QStringLiteral("9"));
        dialog.findChild<QPushButton *>(QStringLiteral("pushButton"))->click();
        QVERIFY(!dialog.isVisible());
        // The button closes the dialog as accepted, yet the edits are still dropped; Accepted does
        // not mean that settings changed.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    DialogCardInfo again(nullptr, key, 6);
    QCOMPARE(again.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->text(), key);
    QCOMPARE(again.findChild<QLineEdit *>(QStringLiteral("lineEdit_2"))->text(), QStringLiteral("6"));
}

void TestSmallDialogs::buildDate_data()
{
    QTest::addColumn<QByteArray>("compilerDate");
    QTest::addColumn<QString>("padded");
    QTest::addColumn<QString>("shown");

    // The __DATE__ macro pads a day below 10 with a space, not a zero. "Aug  4 2019" first becomes
    // "Aug 04 2019" and is then shown as "2019-08-04".
    QTest::newRow("day below 10") << QByteArray("Aug  4 2019") << "Aug 04 2019"
                                  << "2019-08-04";
    QTest::newRow("two-digit day") << QByteArray("Aug 14 2019") << "Aug 14 2019"
                                   << "2019-08-14";
    QTest::newRow("first of the year") << QByteArray("Jan  1 2024") << "Jan 01 2024"
                                       << "2024-01-01";
    QTest::newRow("leap day") << QByteArray("Feb 29 2024") << "Feb 29 2024"
                              << "2024-02-29";
    // Text that is no date passes through buildDateText unchanged, and buildDateLabel gives an
    // empty string for it.
    QTest::newRow("unreadable") << QByteArray("??? ?? ????") << "??? ?? ????"
                                << "";
}

void TestSmallDialogs::buildDate()
{
    QFETCH(QByteArray, compilerDate);
    QFETCH(QString, padded);
    QFETCH(QString, shown);

    QCOMPARE(buildDateText(compilerDate.constData()), padded);
    QCOMPARE(buildDateLabel(compilerDate.constData()), shown);
}

void TestSmallDialogs::aboutShowsVersionAndBuildDate()
{
    DialogAbout dialog;
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("label_5"))->text(), QStringLiteral("充电卡发卡工具"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("label_3"))->text(), QStringLiteral("V1.0.0"));
    const QString date = dialog.findChild<QLabel *>(QStringLiteral("label_4"))->text();
    // The build day changes, so only the shape of the date is checked. The empty label of an
    // unreadable date would not match, and the failure message prints the text found.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$")).match(date).hasMatch(),
             qPrintable(date));

    dialog.show();
    dialog.findChild<QPushButton *>(QStringLiteral("pushButton"))->click();
    QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(TestSmallDialogs)
#include "tst_smalldialogs.moc"
