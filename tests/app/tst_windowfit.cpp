// Where a window goes on a screen too small for it.

#include "windowfit.h"

#include <QtTest>

// QFETCH and addColumn carry values through Qt's meta-type system, which needs this declaration
// for QMargins.
Q_DECLARE_METATYPE(QMargins)

class TestWindowFit : public QObject
{
    Q_OBJECT

private slots:
    void fitsTheAvailableArea_data();
    void fitsTheAvailableArea();
};

// The rectangles leave out the window frame, which is passed separately: 4 px left, right and
// below, 28 px above.
void TestWindowFit::fitsTheAvailableArea_data()
{
    QTest::addColumn<QRect>("current");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("fitted");

    const QSize seed(1200, 684);
    const QSize minimum(867, 600);
    const QMargins frame(4, 28, 4, 4);
    QTest::newRow("a large screen keeps the seed's size")
        << QRect(QPoint(100, 80), seed) << minimum << QRect(0, 0, 1920, 1040) << frame
        << QRect(QPoint(100, 80), seed);
    // 4 + 1200 + 4 is 1208 and 28 + 684 + 4 is 716, so nothing has to move or shrink.
    QTest::newRow("exactly room for the frame")
        << QRect(QPoint(4, 28), seed) << minimum << QRect(0, 0, 1208, 716) << frame
        << QRect(QPoint(4, 28), seed);
    // 1024 x 768 with a panel of 30 px at the bottom: the frame's right edge on the screen's.
    QTest::newRow("1024 x 768") << QRect(QPoint(4, 28), seed) << minimum << QRect(0, 0, 1024, 738) << frame
                                << QRect(4, 28, 1016, 684);
    // The width shrinks to 1024 - 8 = 1016, which leaves x = 4 as the only place; the height of
    // 684 still fits.
    QTest::newRow("1024 x 768, placed off to the right")
        << QRect(QPoint(200, 28), seed) << minimum << QRect(0, 0, 1024, 738) << frame
        << QRect(4, 28, 1016, 684);
    // With the frame only 600 - 32 = 568 px are left, less than the minimum, so the height stops
    // at 600 while the width is still cut to 1016.
    QTest::newRow("too low as well") << QRect(QPoint(4, 28), seed) << minimum << QRect(0, 0, 1024, 600)
                                     << frame << QRect(4, 28, 1016, 600);
    // Moved, not shrunk: x becomes 1920 - 4 - 1200 = 716, and y stays.
    QTest::newRow("fits, but hangs over the right edge")
        << QRect(QPoint(800, 100), seed) << minimum << QRect(0, 0, 1920, 1040) << frame
        << QRect(QPoint(716, 100), seed);
    // The available area starts at x = 64, so the window starts at 64 + 4 = 68 and is 960 - 8 =
    // 952 wide.
    QTest::newRow("a panel on the left")
        << QRect(QPoint(0, 0), seed) << minimum << QRect(64, 0, 960, 768) << frame << QRect(68, 28, 952, 684);
    QTest::newRow("no frame") << QRect(QPoint(0, 0), seed) << minimum << QRect(0, 0, 1024, 768) << QMargins()
                              << QRect(0, 0, 1024, 684);
    // Below what its texts need the window keeps its minimum, its top left on the screen.
    QTest::newRow("never below the minimum")
        << QRect(QPoint(300, 200), seed) << minimum << QRect(0, 0, 800, 600) << frame
        << QRect(QPoint(4, 28), minimum);
}

void TestWindowFit::fitsTheAvailableArea()
{
    QFETCH(QRect, current);
    QFETCH(QSize, minimum);
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(QRect, fitted);

    QCOMPARE(fittedWindowGeometry(current, minimum, available, frame), fitted);
}

// The function works on plain rectangles, so the test needs no display.
QTEST_GUILESS_MAIN(TestWindowFit)
#include "tst_windowfit.moc"
