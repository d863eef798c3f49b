/*
 * Checks the password file's kind and permissions, then reads its first line. read() runs
 * refusal() first and opens the file only when that returns an empty text.
 */
#include "passwordfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace PasswordFile {

QString refusal(const QString &path)
{
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    // A directory at this path fails the test too and is reported as missing.
    if (!info.isFile()) {
        qWarning("record store: password file %s is missing", qUtf8Printable(shown));
        return QStringLiteral("数据库密码文件无法读取：%1").arg(shown);
    }
    const QFileDevice::Permissions others =
        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // One of the three bits is enough to refuse the file; the group's bits are not looked at.
    if (info.permissions() & others) {
        qWarning("record store: refused password file %s: users other than its owner and group may use it;"
                 " chmod o= it",
                 qUtf8Printable(shown));
        return QStringLiteral("数据库密码文件其他用户可读，已拒绝使用：%1").arg(shown);
    }
    return QString();
}

bool read(const QString &path, QString *password, QString *problem)
{
    // Cleared first, so a refused or unreadable file cannot leave an earlier password with the
    // caller.
    password->clear();
    *problem = refusal(path);
    if (!problem->isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("record store: password file %s cannot be read: %s",
                 qUtf8Printable(QDir::toNativeSeparators(path)), qUtf8Printable(file.errorString()));
        *problem = QStringLiteral("数据库密码文件无法读取：%1").arg(QDir::toNativeSeparators(path));
        return false;
    }
    QByteArray line = file.readLine();
    // Only line ends are cut: "abc \r\n" gives "abc " with its blank.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    // Overwrites the local bytes; the caller's string is a separate copy.
    line.fill('\0');
    return true;
}

} // namespace PasswordFile
