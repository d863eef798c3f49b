#ifndef ROOTDIGEST_H
#define ROOTDIGEST_H

#include <QByteArray>

// Root's password is kept only as a PBKDF2-HMAC-SHA256 digest, slow on purpose so that a stolen
// installation.ini does not give the password away to a quick search.
inline constexpr int kRootDigestSize = 32;
inline constexpr int kDefaultRootIterations = 600000;

// The 32-byte digest; empty when iterations is not positive or the derivation fails.
QByteArray rootPasswordDigest(const QByteArray &password, const QByteArray &salt, int iterations);

#endif // ROOTDIGEST_H
