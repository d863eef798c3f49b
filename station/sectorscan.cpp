/*
 * Reads the data sectors in order, sending one request per reply. start() sends the first key
 * check, and the caller passes each reply to take() until it returns something other than Pending.
 * The confirming flag and block tell take() whether a reply belongs to a serial, a key check or a
 * block read.
 */
#include "sectorscan.h"

#include "readerexchange.h"

#include <QDebug>

void SectorScan::start(int base, const QList<SectorKey> &sectorKeys, Mode scanMode, const QByteArray &serial)
{
    confirmSerial = serial;
    confirming = false;
    baseSector = base;
    keys = sectorKeys;
    mode = scanMode;
    sectorIndex = 0;
    keyIndex = 0;
    block = -1;
    done = false;
    for (int &key : openedKey)
        key = -1;
    read.clear();
    verifyNext();
}

bool SectorScan::allOpenedWith(int index) const
{
    // A sector that was not opened holds -1, so a scan that stopped early gives false for every
    // real key index.
    for (int key : openedKey) {
        if (key != index)
            return false;
    }
    return true;
}

void SectorScan::verifyNext()
{
    block = -1;
    exchange->verify(baseSector + sectorIndex, keys.at(keyIndex).key);
}

void SectorScan::nextSector()
{
    if (++sectorIndex >= CardImage::kSectorCount) {
        done = true;
        return;
    }
    // openedKey[0] is a valid index here, since in this mode a refused sector ends the scan before
    // nextSector() is reached.
    keyIndex = mode == FollowFirstKey ? openedKey[0] : 0;
    verifyNext();
}

SectorScan::Result SectorScan::take(const ExchangeReply &reply)
{
    if (reply.outcome == ExchangeReply::TimedOut)
        return Interrupted;
    const int sector = baseSector + sectorIndex;
    if (confirming) {
        confirming = false;
        if (!reply.ok)
            return Interrupted;
        if (reply.data != confirmSerial)
            return OtherCard;
        block = 0;
        exchange->read(sector, block);
        return Pending;
    }
    if (block < 0) {
        if (reply.ok) {
            qDebug("%s密码认证成功,sector=%d", qPrintable(keys.at(keyIndex).name), sector);
            openedKey[sectorIndex] = keyIndex;
            if (!confirmSerial.isEmpty()) {
                confirming = true;
                exchange->readSerial();
                return Pending;
            }
            block = 0;
            exchange->read(sector, block);
            return Pending;
        }
        qDebug("%s密码认证失败,sector=%d", qPrintable(keys.at(keyIndex).name), sector);
        // With two keys, FollowFirstKey may move from key 0 to key 1 on the first sector only.
        // EveryKey may do so on each sector.
        const bool anotherKey = (mode == EveryKey || sectorIndex == 0) && keyIndex + 1 < keys.size();
        if (anotherKey) {
            ++keyIndex;
            verifyNext();
            return Pending;
        }
        if (mode == FollowFirstKey)
            return Done;
        nextSector();
        return done ? Done : Pending;
    }
    // A refused read: the card was there a moment ago, so it most likely left.
    if (!reply.ok)
        return Interrupted;
    read.setBlock(sectorIndex, block, reply.data);
    // The block just stored is the one asked for last. Replies for blocks 0 to 2 each request the
    // next, and the trailer's reply moves on to the next sector.
    if (block < CardImage::kTrailerBlock) {
        exchange->read(sector, ++block);
        return Pending;
    }
    nextSector();
    return done ? Done : Pending;
}
