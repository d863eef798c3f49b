/*
 * Supplies the expected wording as inline functions, each building its QString from a literal, so
 * several sources can include the header without clashing definitions.
 */
#ifndef STATIONTEXTS_H
#define STATIONTEXTS_H

// Texts of the log pane, the status bar and the message boxes that the station's end-to-end tests
// wait for; one place, so that a changed text is changed for every suite.

#include <QString>

inline QString newCardText()
{
    // Unlike the other texts here it ends without a full stop; an exact comparison depends on
    // that.
    return QStringLiteral("读卡完成，该卡是新卡，请先发卡");
}
inline QString readDoneText()
{
    return QStringLiteral("自动读卡完成.");
}
inline QString unknownCardText()
{
    return QStringLiteral("不识别该卡.");
}
inline QString recordStoredText()
{
    return QStringLiteral("操作记录写入数据库成功.");
}
// Can appear twice for one recharge: after the write, and again when the following read retries
// the open entry.
inline QString recordFailedText()
{
    return QStringLiteral("操作记录写入数据库失败.");
}
inline QString writeFailedText()
{
    return QStringLiteral("写卡失败，请重新尝试.");
}
// Expected instead of writeFailedText() once a block went out, since the card may have changed.
inline QString unfinishedText()
{
    return QStringLiteral("写卡未完成，请将卡片放回读卡器核对.");
}
inline QString journalUnusableText()
{
    return QStringLiteral("操作记录无法写入数据库，未写卡.");
}
inline QString numberTakenText()
{
    return QStringLiteral("该卡号已被其他卡片使用.");
}
inline QString storeUnreachableStatus()
{
    return QStringLiteral("操作记录数据库无法连接，正在重试；可以读卡，不能写卡.");
}
inline QString settledRecordedText()
{
    return QStringLiteral("上次写卡已完成，操作记录已补记.");
}
inline QString settledVoidText()
{
    return QStringLiteral("上次写卡未写入卡片，已作废.");
}
inline QString issueUndoneText()
{
    return QStringLiteral("上次发卡未完成，已恢复为新卡，请重新发卡.");
}
inline QString cancelFinishedText()
{
    return QStringLiteral("上次注销未完成，已完成注销，操作记录已补记.");
}
inline QString mismatchText()
{
    return QStringLiteral("该卡数据与未完成的写卡记录不符，请联系管理员核对.");
}
inline QString cardBlockedText()
{
    return QStringLiteral("该卡有未核对的写卡记录，请先放回读卡器核对.");
}
// Differs from cardBlockedText() only in its ending: ask the administrator, not put the card back.
inline QString unresolvedBlockedText()
{
    return QStringLiteral("该卡有未核对的写卡记录，请联系管理员核对.");
}
inline QString unresolvedAtStartText(int count)
{
    return QStringLiteral("另有%1笔写卡记录待管理员核对.").arg(count);
}
inline QString openAtStartText(int count)
{
    // The count replaces %1, so 2 gives "有2笔"; zero would still produce a sentence.
    return QStringLiteral("有%1笔写卡操作未核对，请将相应卡片放到读卡器上核对.").arg(count);
}

#endif // STATIONTEXTS_H
