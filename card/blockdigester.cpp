/*
 * Derives a working key from the seed key once, at construction, and uses it to fingerprint single
 * blocks or a whole card image. digestImage passes each listed block to digest, which puts the
 * stored serial and the block's position before its data, so equal data in another block or on
 * another card makes a different message. Failure travels as an empty array: if the derivation
 * fails, m_keyValid stays false and each later digest comes back empty.
 */
#include "blockdigester.h"

#include "cardkeys.h"

#include <QDebug>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

// Changing the label makes every digest already in a journal unmatchable.
const char kDigestKeyLabel[] = "station write journal / block digest key / 1";

QByteArray fitted(const QByteArray &bytes, int size)
{
    QByteArray result = bytes.left(size);
    if (result.size() < size)
        result.append(size - result.size(), '\0');
    return result;
}

// out32 must have room for 32 bytes; its contents count only when this returns true.
bool hmacSha256(const unsigned char *key, int keySize, const QByteArray &message, unsigned char *out32)
{
    unsigned int written = 0;
    const unsigned char *result =
        HMAC(EVP_sha256(), key, keySize, reinterpret_cast<const unsigned char *>(message.constData()),
             size_t(message.size()), out32, &written);
    return result != nullptr && written == 32;
}

} // namespace

BlockDigester::BlockDigester(const QByteArray &seedKey, const QByteArray &cardSerial)
    : m_serial(fitted(cardSerial, kCardSerialSize))
{
    QByteArray seed = fitted(seedKey, kSeedKeySize);
    m_keyValid = hmacSha256(reinterpret_cast<const unsigned char *>(seed.constData()), seed.size(),
                            QByteArray(kDigestKeyLabel), m_key);
    OPENSSL_cleanse(seed.data(), size_t(seed.size()));
    if (!m_keyValid) {
        // m_key has no initialiser and a failed HMAC may leave it unset, so it gets defined
        // contents here.
        OPENSSL_cleanse(m_key, sizeof m_key);
        qDebug() << "block digest key unavailable.";
    }
}

BlockDigester::~BlockDigester()
{
    OPENSSL_cleanse(m_key, sizeof m_key);
}

QByteArray BlockDigester::digest(int sectorIndex, int block, const QByteArray &data16) const
{
    if (!m_keyValid)
        return QByteArray();
    // Fixed widths keep the message unambiguous.
    QByteArray message = m_serial;
    // With the 4-byte serial this makes 4 + 1 + 1 + 16 = 22 bytes; reordering them would change
    // each digest.
    message.append(char(quint8(sectorIndex)));
    message.append(char(quint8(block)));
    message.append(fitted(data16, CardImage::kBlockSize));

    unsigned char mac[32];
    const bool ok = hmacSha256(m_key, kKeySize, message, mac);
    OPENSSL_cleanse(message.data(), size_t(message.size()));
    if (!ok)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(mac), kDigestSize);
}

QByteArray BlockDigester::digestImage(const CardImage &image) const
{
    QByteArray digests;
    digests.reserve(kImageDigestSize);
    for (const CardImage::BlockAddress &address : CardImage::kDataBlocks) {
        const QByteArray one =
            digest(address.sectorIndex, address.block, image.block(address.sectorIndex, address.block));
        // One missing digest would shift the later ones out of their 8-byte slots, so the whole
        // result is dropped.
        if (one.isEmpty())
            return QByteArray();
        digests.append(one);
    }
    return digests;
}
