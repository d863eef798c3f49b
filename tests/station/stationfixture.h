#ifndef STATIONFIXTURE_H
#define STATIONFIXTURE_H

// One station on a simulated reader, for end-to-end tests: a temporary working folder with its
// userconfig.ini and record database, an in-process ReaderSimulator on a pseudo-terminal, and a
// MainWindow whose port is opened on the simulator. Everything runs in the test's thread.

#include "accounts.h"
#include "cardimage.h"
#include "cardkeys.h"
#include "databasehelper.h"
#include "dialogdriver.h"
#include "imageresources.h"
#include "installation.h"
#include "mainwindow.h"
#include "readersimulator.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <memory>

// Opens the card-flow state to the tests.
class StationWindow : public MainWindow
{
public:
    using MainWindow::autoCardNumber;
    using MainWindow::baseSector;
    using MainWindow::cardImage;
    using MainWindow::cardKind;
    using MainWindow::cardMode;
    using MainWindow::cardPresent;
    using MainWindow::cardResult;
    using MainWindow::cardStep;
    using MainWindow::currentRecord;
    using MainWindow::MainWindow;
    using MainWindow::operatorId;
    using MainWindow::optType;
    using MainWindow::seedKey;
    using MainWindow::writeAttempts;
};

constexpr int kCardReadTimeoutMs = 10000;
constexpr int kCardWriteTimeoutMs = 15000;

struct StationConfig
{
    // A null value leaves the key out of userconfig.ini.
    QByteArray operatorKey = QByteArrayLiteral("station-test-key");
    QByteArray operatorId = QByteArrayLiteral("OP01234567");
    int account = AccountAdmin;
};

class StationFixture
{
public:
    explicit StationFixture(const StationConfig &config = StationConfig()) : config(config)
    {
        static bool resourcesReady = false;
        if (!resourcesReady) {
            initImageResources();
            resourcesReady = true;
        }
        previousDir = QDir::currentPath();
        if (!workDir.isValid() || !QDir::setCurrent(workDir.path()))
            return;
        {
            QSettings ini(QStringLiteral("userconfig.ini"), QSettings::IniFormat);
            if (!config.operatorKey.isNull())
                ini.setValue(QStringLiteral("operator_key"), QString::fromUtf8(config.operatorKey));
            if (!config.operatorId.isNull())
                ini.setValue(QStringLiteral("operator_id"), QString::fromUtf8(config.operatorId));
        }
        DatabaseHelper::setFolderOverride(workDir.filePath(QStringLiteral("db")));
        // No installation file: the seed key comes from userconfig.ini alone.
        Installation::setPathOverride(workDir.filePath(QStringLiteral("installation.ini")));
        loginAccount = config.account;
        if (!simulator.start())
            return;
        window = std::make_unique<StationWindow>();
        window->show();
        ready = true;
    }

    ~StationFixture()
    {
        window.reset();
        DatabaseHelper::setFolderOverride(QString());
        Installation::setPathOverride(QString());
        QDir::setCurrent(previousDir);
    }

    StationFixture(const StationFixture &) = delete;
    StationFixture &operator=(const StationFixture &) = delete;

    bool isReady() const { return ready; }
    QString dbFolder() const { return workDir.filePath(QStringLiteral("db")); }

    template <class W> W *widget(const char *name) const
    {
        return window->findChild<W *>(QLatin1String(name));
    }
    QLineEdit *edit(const char *name) const { return widget<QLineEdit>(name); }
    QPushButton *button(const char *name) const { return widget<QPushButton>(name); }
    QAction *action(const char *name) const { return widget<QAction>(name); }

    // Types the simulator's device path into the port box and presses "打开串口".
    bool openPort()
    {
        widget<QComboBox>("comboBox_port")->setEditText(simulator.portName());
        button("pushButton_opencom")->click();
        return !widget<QWidget>("widget_main")->isHidden();
    }

    // ---- log pane -------------------------------------------------------------------------
    QStringList logLines() const
    {
        const QString text = widget<QTextBrowser>("textBrowser")->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }
    // Lines whose text after the "hh:mm:ss|" stamp is exactly text.
    int logCount(const QString &text) const
    {
        int count = 0;
        for (const QString &line : logLines())
            count += line.mid(line.indexOf(QLatin1Char('|')) + 1) == text ? 1 : 0;
        return count;
    }
    // Waits until text has been logged count times in all.
    bool waitForLog(const QString &text, int count = 1, int timeoutMs = kCardReadTimeoutMs) const
    {
        return QTest::qWaitFor([&] { return logCount(text) >= count; }, timeoutMs);
    }

    // ---- cards ----------------------------------------------------------------------------
    // Places a factory-fresh card and waits until the station reports it as new.
    bool placeNewCard(const QByteArray &serial4)
    {
        const int before = logCount(QStringLiteral("读卡完成，该卡是新卡，请先发卡"));
        simulator.placeCard(serial4);
        return waitForLog(QStringLiteral("读卡完成，该卡是新卡，请先发卡"), before + 1);
    }

    // A card issued by a station with this fixture's seed key: the data sectors hold image and
    // carry the derived key in their trailers.
    QByteArray issuedDump(const QByteArray &serial4, const CardImage &image, int baseSector = 6)
    {
        simulator.placeCard(serial4);
        QByteArray dump = simulator.cardDump(serial4);
        simulator.removeCard();
        const QByteArray trailer = buildTrailer(deriveCardKey(config.operatorKey, serial4));
        for (int index = 0; index < CardImage::kSectorCount; ++index) {
            const int sector = baseSector + index;
            for (int block = 0; block < CardImage::kTrailerBlock; ++block)
                dump.replace(16 * (4 * sector + block), 16, image.block(index, block));
            dump.replace(16 * (4 * sector + 3), 16, trailer);
        }
        return dump;
    }

    // Places an issued card and waits for "自动读卡完成.".
    bool placeIssuedCard(const QByteArray &serial4, const CardImage &image)
    {
        const int before = logCount(QStringLiteral("自动读卡完成."));
        if (!simulator.placeDump(issuedDump(serial4, image)))
            return false;
        return waitForLog(QStringLiteral("自动读卡完成."), before + 1);
    }

    // The card's data sectors as the simulator holds them now.
    CardImage cardOnField(int baseSector = 6) const
    {
        const QByteArray dump = simulator.cardDump();
        return CardImage::fromBytes(dump.mid(16 * 4 * baseSector, CardImage::kSize));
    }

    StationConfig config;
    QTemporaryDir workDir;
    QString previousDir;
    ReaderSimulator simulator;
    std::unique_ptr<StationWindow> window;
    bool ready = false;
};

// A wallet card as a station with the test operator code issues it.
inline CardImage walletCardImage(quint32 balance,
                                 const QByteArray &operatorCode = QByteArrayLiteral("OP01234567"))
{
    CardImage image;
    image.setHolderName(QStringLiteral("李四"));
    image.setOperatorCode(operatorCode);
    image.setPhone(QStringLiteral("13912345678"));
    image.setIdMarker(1);
    image.setIdNumber(QStringLiteral("440101198001011234"));
    image.setCardStatus(StatusNormal);
    image.setBalance(balance);
    image.setCardType(WalletCard);
    image.setCardNumber(QStringLiteral("100200"));
    image.setFixedTime();
    image.setUsePassword(false);
    image.updateChecksums();
    return image;
}

#endif // STATIONFIXTURE_H
