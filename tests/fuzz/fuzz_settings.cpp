// Arbitrary bytes as userconfig.ini: the settings reader must always hand back fields of the sizes
// the card flows rely on, whatever the file holds.

#include "fuzzcheck.h"
#include "stationsettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Made up for the fuzzer; 15 bytes so the zero padding is exercised too.
const QByteArray kDefaultSeedKey("fuzz-seed-key-x");

// In memory where the system offers it: the file is rewritten for every input. A crashing input
// (or libFuzzer's fork mode ending a worker) leaves the folder behind, so each run first clears the
// folders of processes that are gone.
QString folder()
{
    static QString path;
    if (!path.isEmpty())
        return path;
    const bool inMemory = QFileInfo(QStringLiteral("/dev/shm")).isWritable();
    QDir base(inMemory ? QStringLiteral("/dev/shm") : QDir::tempPath());
    const QString prefix = QStringLiteral("fuzz_settings-");
    const bool canTellLive = QFileInfo::exists(QStringLiteral("/proc/self"));
    for (const QString &name : base.entryList({prefix + QLatin1Char('*')}, QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = name.mid(prefix.size()).toLongLong(&ok);
        if (ok && canTellLive && !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
            QDir(base.filePath(name)).removeRecursively();
    }
    path = base.filePath(prefix + QString::number(QCoreApplication::applicationPid()));
    FUZZ_CHECK(QDir().mkpath(path));
    return path;
}

void removeFolder()
{
    QDir(folder()).removeRecursively();
}

} // namespace

// A settings value may name a font; fontconfig keeps its caches for the life of the process.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    silenceDiagnostics();
    // The station reads its settings with the GUI application up, which changes what the settings
    // layer can turn a value into.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(*argc, *argv);
    folder();
    std::atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One file for every input, each with its own time stamp: the settings layer keeps parsed files
    // by path and trusts size and time stamp to tell a rewrite, and fresh names would grow that
    // cache (and libFuzzer's leak scan with it) on every input.
    static qint64 serial = 0;
    const QString path = QDir(folder()).filePath(QString::fromLatin1(kUserConfigFileName));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
        FUZZ_CHECK(file.setFileTime(QDateTime::fromSecsSinceEpoch(++serial, Qt::UTC),
                                    QFileDevice::FileModificationTime));
    }

    const StationSettings settings = StationSettings::read(path, kDefaultSeedKey);

    FUZZ_CHECK(settings.seedKey.size() == kSeedKeySize);
    FUZZ_CHECK(settings.operatorId.size() == kOperatorIdSize);
    FUZZ_CHECK(settings.operatorId.endsWith('\0'));
    FUZZ_CHECK(settings.operatorIdText().size() < kOperatorIdSize);
    FUZZ_CHECK(!settings.operatorIdText().contains('\0'));
    FUZZ_CHECK(settings.passwordSector == settings.baseSector);
    FUZZ_CHECK(qint64(settings.holderSector) == qint64(settings.baseSector) + 1);
    FUZZ_CHECK(qint64(settings.purseSector) == qint64(settings.baseSector) + 2);
    // Usable means every data sector fits the reader's one-byte sector number; otherwise the
    // station must be told why.
    const bool inRange = settings.passwordSector >= 0 && settings.purseSector <= 255;
    FUZZ_CHECK(settings.sectorsUsable() == inRange);
    FUZZ_CHECK(settings.problem().isEmpty() == inRange);

    // An empty file leaves every built-in value in place.
    if (size == 0) {
        FUZZ_CHECK(settings.seedKey == kDefaultSeedKey + '\0');
        FUZZ_CHECK(settings.operatorId == QByteArray(kOperatorIdSize, '\0'));
        FUZZ_CHECK(settings.baseSector == kDefaultBaseSector);
    }
    return 0;
}
