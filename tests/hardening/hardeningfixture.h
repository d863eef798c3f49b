#ifndef HARDENINGFIXTURE_H
#define HARDENINGFIXTURE_H

// A station on the simulated reader in a temporary working folder whose files the test writes
// byte for byte before the window is built (userconfig.ini, installation.ini, a broken db folder).
// Everything runs in the test's thread.

#include "accounts.h"
#include "cardimage.h"
#include "cardkeys.h"
#include "databasehelper.h"
#include "dialogdriver.h"
#include "imageresources.h"
#include "installation.h"
#include "installationfixture.h"
#include "mainwindow.h"
#include "readersimulator.h"
#include "cardflow.h"
#include "cardreader.h"
#include "testcards.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <memory>

constexpr int kReadWaitMs = 10000;
constexpr int kWriteWaitMs = 20000;
const QByteArray kTestSeedKey = QByteArrayLiteral("hardening-seed-1");
const QByteArray kTestOperatorId = QByteArrayLiteral("OP20240611");

inline QByteArray userConfigText(const QByteArray &operatorKey, const QByteArray &operatorId)
{
    QByteArray text = "[General]\n";
    if (!operatorKey.isNull())
        text += "operator_key=" + operatorKey + "\n";
    if (!operatorId.isNull())
        text += "operator_id=" + operatorId + "\n";
    return text;
}

class HardeningStation
{
public:
    HardeningStation()
    {
        static bool resourcesReady = false;
        if (!resourcesReady) {
            initImageResources();
            resourcesReady = true;
        }
        previousDir = QDir::currentPath();
        ready = workDir.isValid() && QDir::setCurrent(workDir.path()) && simulator.start();
        // Real modules take a few milliseconds per request; instant replies hide ordering faults.
        simulator.setLatency(2, 8);
        StationPaths::setActive(StationPaths::inPlace(workDir.path()));
        DatabaseHelper::setFolderOverride(path(QStringLiteral("db")));
        Installation::setPathOverride(path(QStringLiteral("installation.ini")));
        loginAccount = AccountAdmin;
        QObject::connect(&simulator, &ReaderSimulator::requestHandled, [this](quint8) { ++requests; });
    }

    ~HardeningStation()
    {
        window.reset();
        DatabaseHelper::releaseInstance();
        DatabaseHelper::setFolderOverride(QString());
        Installation::setPathOverride(QString());
        StationPaths::clearActive();
        QDir::setCurrent(previousDir);
    }

    HardeningStation(const HardeningStation &) = delete;
    HardeningStation &operator=(const HardeningStation &) = delete;

    QString path(const QString &name) const { return workDir.filePath(name); }
    CardFlow *flow() const { return window->findChild<CardFlow *>(); }
    CardReader *reader() const { return window->findChild<CardReader *>(); }
    bool writeConfig(const QByteArray &bytes)
    {
        return writeFile(path(QStringLiteral("userconfig.ini")), bytes);
    }
    bool writeInstallationFile(const InstallationValues &values = InstallationValues())
    {
        return writeInstallation(path(QStringLiteral("installation.ini")), values);
    }

    // The usual station: made-up installation secrets, seed key and operator code in userconfig.ini.
    bool startDefault()
    {
        return writeInstallationFile() && writeConfig(userConfigText(kTestSeedKey, kTestOperatorId)) &&
               startWindow();
    }

    bool startWindow()
    {
        if (!ready)
            return false;
        window = std::make_unique<MainWindow>();
        window->show();
        return true;
    }

    template <class W> W *widget(const char *name) const
    {
        return window->findChild<W *>(QLatin1String(name));
    }
    QLineEdit *edit(const char *name) const { return widget<QLineEdit>(name); }
    QPushButton *button(const char *name) const { return widget<QPushButton>(name); }
    bool isIssuing() const { return widget<QWidget>("widget_comsetting")->isHidden(); }

    bool openPort()
    {
        widget<QComboBox>("comboBox_port")->setEditText(simulator.portName());
        button("pushButton_opencom")->click();
        return isIssuing();
    }

    // ---- log pane -------------------------------------------------------------------------
    QString paneText() const { return widget<QTextBrowser>("textBrowser")->toPlainText(); }
    int logCount(const QString &text) const
    {
        int count = 0;
        const QStringList lines = paneText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines)
            count += line.mid(line.indexOf(QLatin1Char('|')) + 1) == text ? 1 : 0;
        return count;
    }
    bool paneContains(const QString &text) const { return paneText().contains(text); }
    bool waitForLog(const QString &text, int count = 1, int timeoutMs = kReadWaitMs) const
    {
        return QTest::qWaitFor([&] { return logCount(text) >= count; }, timeoutMs);
    }

    // ---- cards ----------------------------------------------------------------------------
    // Waits until the station has concluded a read of this card; false on time-out.
    bool waitForRead(const QByteArray &serial4, int timeoutMs = kReadWaitMs) const
    {
        return QTest::qWaitFor(
            [&] {
                return flow()->isReadConcluded() && flow()->serial() == serial4 &&
                       flow()->mode() == CardFlow::ModeRead;
            },
            timeoutMs);
    }
    // Waits until the station has noticed that the field is empty.
    bool waitForEmptyField(int timeoutMs = kReadWaitMs) const
    {
        return QTest::qWaitFor([&] { return !flow()->isReadConcluded(); }, timeoutMs);
    }

    bool placeNewCard(const QByteArray &serial4)
    {
        simulator.placeCard(serial4);
        return waitForRead(serial4) && flow()->result() == 0 && flow()->kind() == CardFlow::KindNew;
    }

    // A card issued with seedKey by a station at base sector 6: its data sectors hold image.
    QByteArray issuedDump(const QByteArray &serial4, const CardImage &image, const QByteArray &seedKey)
    {
        QByteArray dump = simulator.cardDump(serial4);
        if (dump.isEmpty()) {
            const QByteArray onField = simulator.fieldSerial();
            simulator.placeCard(serial4);
            dump = simulator.cardDump(serial4);
            if (onField.isEmpty())
                simulator.removeCard();
            else
                simulator.placeCard(onField);
        }
        const QByteArray trailer = buildTrailer(deriveCardKey(seedKey, serial4));
        for (int index = 0; index < CardImage::kSectorCount; ++index) {
            const int sector = 6 + index;
            for (int block = 0; block < CardImage::kTrailerBlock; ++block)
                dump.replace(16 * (4 * sector + block), 16, image.block(index, block));
            dump.replace(16 * (4 * sector + 3), 16, trailer);
        }
        return dump;
    }

    bool placeIssuedCard(const QByteArray &serial4, const CardImage &image,
                         const QByteArray &seedKey = kTestSeedKey)
    {
        if (!simulator.placeDump(issuedDump(serial4, image, seedKey)))
            return false;
        return waitForRead(serial4) && flow()->result() == 0 && flow()->kind() == CardFlow::KindIssued;
    }

    // The data sectors 6 to 8 of a card as the simulator holds them, trailers with their keys.
    QByteArray sectorsOf(const QByteArray &serial4 = {}) const
    {
        return simulator.cardDump(serial4).mid(16 * 4 * 6, CardImage::kSize);
    }

    QTemporaryDir workDir;
    QString previousDir;
    ReaderSimulator simulator;
    std::unique_ptr<MainWindow> window;
    int requests = 0; // requests the simulator has handled
    bool ready = false;
};

// A wallet card as a station with the test operator code issues it.
inline CardImage testWalletImage(quint32 balance)
{
    return walletCardImage(balance, kTestOperatorId);
}

#endif // HARDENINGFIXTURE_H
