/*
 * Derives root's digest with OpenSSL's PBKDF2 and reports failure as an empty array, which callers
 * have to test for.
 */
#include "rootdigest.h"

#include <openssl/evp.h>

QByteArray rootPasswordDigest(const QByteArray &password, const QByteArray &salt, int iterations)
{
    if (iterations <= 0)
        return QByteArray();
    // Allocated at full length beforehand, because OpenSSL writes digest.size() bytes straight
    // into the buffer.
    QByteArray digest(kRootDigestSize, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                                     reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(),
                                     iterations, EVP_sha256(), digest.size(),
                                     reinterpret_cast<unsigned char *>(digest.data()));
    return ok == 1 ? digest : QByteArray();
}
