#ifndef QTESTPARTS_H
#define QTESTPARTS_H

// Lets one long suite run as several CTest entries side by side (station_add_qtest_parts): each
// entry names its functions as Qt Test takes them, and the last one runs the others with
// "-except f,g,...", which stands for every test function not named there. A function added
// later therefore runs in that last entry instead of in none.

#include <QByteArray>
#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QtTest>

#include <vector>

namespace qtestparts {

// The test functions of test, as Qt Test finds them: private slots without arguments that are
// neither the fixture's own nor a data function.
inline QList<QByteArray> testFunctions(const QObject &test)
{
    static const QList<QByteArray> fixture = {"initTestCase", "cleanupTestCase", "init", "cleanup"};
    QList<QByteArray> names;
    const QMetaObject *meta = test.metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QByteArray name = method.name();
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private ||
            method.parameterCount() != 0 || fixture.contains(name) || name.endsWith("_data"))
            continue;
        names << name;
    }
    return names;
}

// args with "-except a,b" replaced by the test functions it leaves; empty when it leaves none.
inline QList<QByteArray> expandedArguments(const QObject &test, QList<QByteArray> args)
{
    const int at = args.indexOf("-except");
    if (at < 0)
        return args;
    const QList<QByteArray> excepted = at + 1 < args.size() ? args.at(at + 1).split(',') : QList<QByteArray>();
    QList<QByteArray> kept;
    for (const QByteArray &name : testFunctions(test)) {
        if (!excepted.contains(name))
            kept << name;
    }
    if (kept.isEmpty())
        return {};
    return args.mid(0, at) + kept + args.mid(at + 2);
}

inline int exec(QObject *test, int argc, char **argv)
{
    QList<QByteArray> args;
    for (int i = 0; i < argc; ++i)
        args << QByteArray(argv[i]);
    args = expandedArguments(*test, args);
    if (args.isEmpty()) {
        qWarning("-except leaves no test function to run");
        return 1;
    }
    std::vector<char *> pointers;
    for (QByteArray &arg : args)
        pointers.push_back(arg.data());
    return QTest::qExec(test, int(pointers.size()), pointers.data());
}

} // namespace qtestparts

// QTEST_MAIN for a suite whose entries name their functions, or all but some.
#define QTEST_PARTS_MAIN(TestObject)                                                                          \
    int main(int argc, char **argv)                                                                           \
    {                                                                                                         \
        QApplication app(argc, argv);                                                                         \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                              \
        TestObject test;                                                                                      \
        QTEST_SET_MAIN_SOURCE_PATH                                                                            \
        return qtestparts::exec(&test, argc, argv);                                                           \
    }

#endif // QTESTPARTS_H
