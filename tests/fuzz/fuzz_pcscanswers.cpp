// Any bytes as what a PC/SC reader answers: a response APDU to get UID or read binary (any length,
// any status word), and an ATR. The replies the flow gets must stay within their frame's sizes, and
// only a well-formed answer may pass.
// Input: one byte for the sector and block, then the answer.

#include "frame.h"
#include "fuzzcheck.h"
#include "pcscapdu.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

const QByteArray kStorageCardAid = QByteArray::fromHex("A000000306030001");

bool restIsZero(const M1CardResponse &reply)
{
    for (int i = reply.dataLen; i < int(sizeof reply.data); ++i) {
        if (reply.data[i] != 0)
            return false;
    }
    return true;
}

bool endsWithSuccess(const QByteArray &answer)
{
    return answer.size() >= 2 && answer.endsWith(QByteArray::fromRawData("\x90\x00", 2));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const quint8 sector = data[0] >> 4;
    const quint8 block = data[0] & 0x03;
    const QByteArray answer =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data + 1), int(size - 1));

    const quint16 sw = statusWord(answer);
    FUZZ_CHECK(answer.size() >= 2 || sw == 0);
    FUZZ_CHECK(endsWithSuccess(answer) == (sw == kSwSuccess));

    const M1CardResponse serial = serialReply(answer);
    FUZZ_CHECK(serial.cmd == CmdReadSerialId);
    FUZZ_CHECK(serial.dataLen <= sizeof serial.data && restIsZero(serial));
    if (serial.status == kStatusOk) {
        FUZZ_CHECK(answer.size() == 6 && sw == kSwSuccess);
        FUZZ_CHECK(std::memcmp(serial.data, answer.constData(), 4) == 0);
    } else {
        FUZZ_CHECK(serial.status == kStatusFail);
        FUZZ_CHECK(QByteArray(reinterpret_cast<const char *>(serial.data), 4) == QByteArray(4, '\0'));
    }
    if (isLongUid(answer))
        FUZZ_CHECK(sw == kSwSuccess && answer.size() > 6 && serial.status == kStatusFail);

    const M1CardResponse read = readBlockReply(sector, block, answer);
    FUZZ_CHECK(read.cmd == CmdReadSector && read.sector == sector && read.block == block);
    FUZZ_CHECK(read.dataLen <= kBlockSize && restIsZero(read));
    if (read.status == kStatusOk) {
        FUZZ_CHECK(sw == kSwSuccess && read.dataLen == answer.size() - 2);
        FUZZ_CHECK(std::memcmp(read.data, answer.constData(), read.dataLen) == 0);
    } else {
        FUZZ_CHECK(read.dataLen == 0);
    }

    // The same bytes as an ATR: a 1K only in the storage-card form, with its 15 historical bytes.
    if (isMifareClassic1kAtr(answer)) {
        FUZZ_CHECK(answer.size() >= 17 && (quint8(answer.at(1)) & 0x0F) == 15);
        FUZZ_CHECK(answer.contains(kStorageCardAid));
    }
    return 0;
}
