/*
 * Picks the result signal by the reply's command code alone, so failed replies go out the same way
 * as successful ones.
 */
#include "readerbackend.h"

#include "frame.h"

bool ReaderBackend::announce(const M1CardResponse &reply)
{
    switch (reply.cmd) {
    case CmdFindCard:
        emit M1_FindCardFinish(reply);
        return true;
    case CmdReadSerialId:
        emit M1_ReadSerialIdFinish(reply);
        return true;
    case CmdVerifyKeyA:
        emit M1_VerifyKeyAFinish(reply);
        return true;
    case CmdReadSector:
        emit M1_ReadSectorFinish(reply);
        return true;
    case CmdWriteSector:
        emit M1_WriteSectorFinish(reply);
        return true;
    default:
        // No signal was emitted, so only this return value tells the caller.
        return false;
    }
}
