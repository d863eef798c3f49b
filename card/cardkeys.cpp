/*
 * Turns a seed key and a card serial into the card's sector key, and lays that key out as a sector
 * trailer. Inputs of the wrong length are brought to size first, so the cipher and the trailer
 * layout see fixed-length buffers. The key depends on nothing but its two inputs, so it can be
 * computed again whenever the card is presented.
 */
#include "cardkeys.h"

#include <openssl/evp.h>

#include <memory>

namespace {

// Cuts or zero-fills to exactly size bytes; the cipher reads 16 bytes through a raw pointer and
// must not run past a short array.
QByteArray fitted(const QByteArray &bytes, int size)
{
    QByteArray result = bytes.left(size);
    if (result.size() < size)
        result.append(size - result.size(), '\0');
    return result;
}

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

bool aes128EncryptBlock(const QByteArray &key, const QByteArray &plain, QByteArray *out)
{
    const QByteArray keyBytes = fitted(key, kAesBlockSize);
    const QByteArray input = fitted(plain, kAesBlockSize);
    QByteArray cipher(kAesBlockSize, '\0');

    // The deleter frees the context on success and on failure alike; each step below runs only if
    // the ones before it succeeded.
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    bool ok = ctx != nullptr;
    ok =
        ok && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char *>(keyBytes.constData()), nullptr) == 1;
    // With padding left on, finalising would add a 16-byte block and the check for an empty tail
    // would fail.
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    ok = ok &&
         EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()), &written,
                           reinterpret_cast<const unsigned char *>(input.constData()), kAesBlockSize) == 1;
    ok = ok && written == kAesBlockSize;
    int tail = 0;
    // With padding off and a whole block in, finalising must add nothing.
    QByteArray spare(kAesBlockSize, '\0');
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(spare.data()), &tail) == 1;
    ok = ok && tail == 0;

    if (!ok)
        cipher.fill('\0');
    if (out)
        *out = cipher;
    return ok;
}

QByteArray deriveCardKey(const QByteArray &seedKey, const QByteArray &serial)
{
    // The block is the 4 serial bytes followed by 12 zero bytes; the key is the first 6 of the 16
    // encrypted bytes.
    QByteArray input = fitted(serial, kCardSerialSize);
    input.append(kAesBlockSize - kCardSerialSize, '\0');
    QByteArray cipher;
    aes128EncryptBlock(seedKey, input, &cipher); // a failure leaves cipher all zero
    return cipher.left(kCardKeySize);
}

QByteArray transportKey()
{
    return QByteArray(kCardKeySize, '\xFF');
}

QByteArray transportAccess()
{
    return QByteArray("\xFF\x07\x80\x69", kAccessBytesSize);
}

QByteArray buildTrailer(const QByteArray &key)
{
    // 6 key bytes, 4 access bytes and 6 key bytes make the 16 of a trailer.
    const QByteArray key6 = fitted(key, kCardKeySize);
    QByteArray trailer;
    trailer.reserve(kTrailerSize);
    trailer.append(key6);
    trailer.append(transportAccess());
    trailer.append(key6);
    return trailer;
}
