#include "pcscapdu.h"

#include "frame.h"

#include <cstring>

namespace {

// Room for the whole command from the start: a buffer that grows leaves the key or block bytes
// behind in the one it gave up, where nothing can wipe them.
constexpr int kShortApduRoom = 5 + 255;

QByteArray header(quint8 ins, quint8 p1, quint8 p2)
{
    QByteArray apdu;
    apdu.reserve(kShortApduRoom);
    apdu.append(char(kApduClass));
    apdu.append(char(ins));
    apdu.append(char(p1));
    apdu.append(char(p2));
    return apdu;
}

QByteArray withData(QByteArray apdu, const quint8 *data, int size)
{
    Q_ASSERT(apdu.capacity() >= apdu.size() + 1 + size);
    apdu.append(char(size));
    apdu.append(reinterpret_cast<const char *>(data), size);
    return apdu;
}

bool succeeded(const QByteArray &response)
{
    return statusWord(response) == kSwSuccess;
}

M1CardResponse reply(quint8 cmd, bool ok)
{
    M1CardResponse response;
    response.cmd = cmd;
    response.status = ok ? kStatusOk : kStatusFail;
    return response;
}

} // namespace

bool absoluteBlock(quint8 sector, quint8 block, quint8 *number)
{
    const int absolute = kBlocksPerSector * sector + block;
    if (block >= kBlocksPerSector || absolute > 0xFF)
        return false;
    *number = quint8(absolute);
    return true;
}

QByteArray getUidApdu()
{
    return header(kInsGetUid, 0x00, 0x00) + char(0x00);
}

QByteArray loadKeyApdu(const quint8 *key)
{
    return loadKeyApdu(0x00, kReaderKeySlot, key);
}

QByteArray loadKeyApdu(quint8 p1, quint8 p2, const quint8 *key)
{
    return withData(header(kInsLoadKey, p1, p2), key, kKeySize);
}

QByteArray authenticateKeyAApdu(quint8 blockNumber)
{
    return authenticateKeyAApdu(blockNumber, kReaderKeySlot);
}

QByteArray authenticateKeyAApdu(quint8 blockNumber, quint8 keyNumber)
{
    // Version 01, then the block as a 16-bit number, the key type and the reader's key number.
    const quint8 data[] = {0x01, 0x00, blockNumber, kMifareKeyA, keyNumber};
    return withData(header(kInsAuthenticate, 0x00, 0x00), data, sizeof data);
}

QByteArray readBinaryApdu(quint8 blockNumber)
{
    return header(kInsReadBinary, 0x00, blockNumber) + char(kBlockSize);
}

QByteArray updateBinaryApdu(quint8 blockNumber, const quint8 *data)
{
    return withData(header(kInsUpdateBinary, 0x00, blockNumber), data, kBlockSize);
}

QByteArray fieldOffApdu()
{
    const quint8 objects[] = {kStartTransparentSession, 0x00, kRfOff, 0x00};
    return withData(header(kInsManageSession, 0x00, 0x00), objects, sizeof objects);
}

QByteArray fieldOnApdu()
{
    const quint8 objects[] = {kRfOn, 0x00, kEndTransparentSession, 0x00};
    return withData(header(kInsManageSession, 0x00, 0x00), objects, sizeof objects);
}

bool isMifareClassic1kAtr(const QByteArray &atr)
{
    // TS, T0 (Y1 and the number of historical bytes), the interface bytes each TDi announces,
    // then the historical bytes.
    constexpr int kInterfaceStart = 2;
    if (atr.size() < kInterfaceStart)
        return false;
    const quint8 t0 = quint8(atr.at(1));
    const int historical = t0 & 0x0F;
    int at = kInterfaceStart;
    quint8 present = t0 >> 4;
    for (;;) {
        // TAi, TBi and TCi, then TDi, which says what follows it.
        at += ((present & 0x1) != 0) + ((present & 0x2) != 0) + ((present & 0x4) != 0);
        if (!(present & 0x8))
            break;
        if (at >= atr.size())
            return false;
        present = quint8(atr.at(at++)) >> 4;
    }
    // Category 80, the application identifier (4F, 12 bytes): the RID, the standard, the card name
    // and four bytes for future use.
    static const QByteArray kStorageCard = QByteArray::fromHex("804F0CA000000306");
    static const QByteArray kClassic1k = QByteArray::fromHex("030001");
    constexpr int kStorageCardHistorical = 15;
    if (historical != kStorageCardHistorical || at + historical > atr.size())
        return false;
    const QByteArray bytes = atr.mid(at, historical);
    return bytes.startsWith(kStorageCard) && bytes.mid(kStorageCard.size(), kClassic1k.size()) == kClassic1k;
}

quint16 statusWord(const QByteArray &response)
{
    if (response.size() < 2)
        return 0;
    return quint16(quint8(response.at(response.size() - 2)) << 8 | quint8(response.back()));
}

bool isLongUid(const QByteArray &getUidResponse)
{
    return succeeded(getUidResponse) && getUidResponse.size() > kSerialSize + 2;
}

M1CardResponse findCardReply(bool found)
{
    return reply(CmdFindCard, found);
}

M1CardResponse serialReply(const QByteArray &getUidResponse)
{
    // The station keys cards by a 4-byte serial; a card with a longer UID has none it could use.
    const bool ok = succeeded(getUidResponse) && getUidResponse.size() == kSerialSize + 2;
    M1CardResponse response = reply(CmdReadSerialId, ok);
    response.dataLen = kSerialSize;
    if (ok)
        std::memcpy(response.data, getUidResponse.constData(), kSerialSize);
    return response;
}

M1CardResponse verifyReply(quint8 sector, bool verified)
{
    M1CardResponse response = reply(CmdVerifyKeyA, verified);
    response.sector = sector;
    return response;
}

M1CardResponse readBlockReply(quint8 sector, quint8 block, const QByteArray &readResponse)
{
    const int dataSize = readResponse.size() - 2;
    // Short data passes with status OK, as a short frame would; the card flow refuses it.
    const bool ok = succeeded(readResponse) && dataSize <= kBlockSize;
    M1CardResponse response = reply(CmdReadSector, ok);
    response.sector = sector;
    response.block = block;
    if (ok) {
        response.dataLen = quint16(dataSize);
        std::memcpy(response.data, readResponse.constData(), size_t(dataSize));
    }
    return response;
}

M1CardResponse writeBlockReply(quint8 sector, quint8 block, bool written)
{
    M1CardResponse response = reply(CmdWriteSector, written);
    response.sector = sector;
    response.block = block;
    return response;
}
