// A suite split into CTest entries must still run every function exactly once: the entry that
// runs "all the others" may lose none of them, a data function or a helper slot included.

#include "qtestparts.h"

namespace {

// Declares slots that testFunctions must keep or drop; only first, second and third pass its
// filter. The bodies stay empty because the tests only inspect this class through its meta-object.
class Sample : public QObject
{
    Q_OBJECT

public:
    // Its method type is Method, not Slot, so the type check drops it.
    Q_INVOKABLE void notATest() {}

public slots:
    void publicSlot() {}

private slots:
    void initTestCase() {}
    void init() {}
    void first() {}
    void second_data() {}
    void second() {}
    void withArgument(int) {}
    void third() {}
    void cleanup() {}
    void cleanupTestCase() {}
};

} // namespace

class TestQTestParts : public QObject
{
    Q_OBJECT

private slots:
    void testFunctionsAreQtTestsOwn();
    void exceptLeavesTheOthers_data();
    void exceptLeavesTheOthers();
};

void TestQTestParts::testFunctionsAreQtTestsOwn()
{
    Sample sample;
    // The list is compared in order, and moc numbers slots as declared, so reordering Sample's
    // slots changes the expected value.
    QCOMPARE(qtestparts::testFunctions(sample), (QList<QByteArray>{"first", "second", "third"}));
}

void TestQTestParts::exceptLeavesTheOthers_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<QList<QByteArray>>("expected");

    // The comma in "x,txt" shows that only the value after -except is split.
    QTest::newRow("no -except is left as it is")
        << QList<QByteArray>{"suite", "first", "-o", "x,txt"} << QList<QByteArray>{"suite", "first", "-o", "x,txt"};
    QTest::newRow("one excepted") << QList<QByteArray>{"suite", "-except", "second"}
                                  << QList<QByteArray>{"suite", "first", "third"};
    // -except is at index 2, so mid(0, 2) keeps the program name and -silent, and mid(4) keeps
    // -maxwarnings 0.
    QTest::newRow("several, options around kept")
        << QList<QByteArray>{"suite", "-silent", "-except", "first,third", "-maxwarnings", "0"}
        << QList<QByteArray>{"suite", "-silent", "second", "-maxwarnings", "0"};
    QTest::newRow("an unknown name excepts nothing more")
        << QList<QByteArray>{"suite", "-except", "fourth"} << QList<QByteArray>{"suite", "first", "second", "third"};
    // Even the program name goes, and exec turns the empty list into exit code 1. Passing on no
    // function names would run the whole suite instead.
    QTest::newRow("none left is an error") << QList<QByteArray>{"suite", "-except", "first,second,third"}
                                           << QList<QByteArray>{};
}

void TestQTestParts::exceptLeavesTheOthers()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(QList<QByteArray>, expected);
    Sample sample;
    QCOMPARE(qtestparts::expandedArguments(sample, args), expected);
}

QTEST_GUILESS_MAIN(TestQTestParts)
#include "tst_qtestparts.moc"
