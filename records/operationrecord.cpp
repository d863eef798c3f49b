/*
 * Turns the codes and amounts of a stored operation into the texts an operator reads. Codes
 * outside the known set still get a name, and amounts are handled as hundredths until the final
 * text, so a damaged row can be shown.
 */
#include "operationrecord.h"

#include "cardimage.h"

#include <cmath>

QString recordCardTypeName(int code)
{
    const QString name = cardTypeName(code);
    return name.isEmpty() ? QStringLiteral("未知卡") : name;
}

QString operationTypeName(int code)
{
    switch (code) {
    case Issue:
        return QStringLiteral("发卡");
    case Recharge:
        return QStringLiteral("充值");
    case Deduct:
        return QStringLiteral("扣款");
    case Unlock:
        return QStringLiteral("解锁");
    case ChangePassword:
        return QStringLiteral("修改密码");
    case Cancel:
        return QStringLiteral("注销");
    case ChangeChargingFee:
        return QStringLiteral("修改充电费用");
    case RestoreBalance:
        return QStringLiteral("恢复余额");
    case FreezeCard:
        return QStringLiteral("冻结");
    case AcceptBalance:
        return QStringLiteral("确认余额");
    default:
        return QStringLiteral("未知操作");
    }
}

bool operationShowsAmount(int code)
{
    // Unlock, ChangePassword and FreezeCard fall to the default with the unknown codes; a new
    // operation type stays without an amount until it is listed here.
    switch (code) {
    case Issue:
    case Recharge:
    case Deduct:
    case Cancel:
    case ChangeChargingFee:
    case RestoreBalance:
    case AcceptBalance:
        return true;
    default:
        return false;
    }
}

QString formatAmount(qint64 hundredths)
{
    // Integer arithmetic: a float would lose cents on balances above 167772.16.
    const quint64 magnitude = hundredths < 0 ? 0 - quint64(hundredths) : quint64(hundredths);
    // The sign is written apart from the digits because small amounts would lose it: -5 gives
    // magnitude 5, so 5 / 100 is 0, 5 % 100 is padded to "05", and the text is "-0.05".
    return QStringLiteral("%1%2.%3")
        .arg(hundredths < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 100)
        .arg(magnitude % 100, 2, 10, QLatin1Char('0'));
}

QString formatAmountText(const QString &stored)
{
    bool ok = false;
    const qint64 whole = stored.trimmed().toLongLong(&ok);
    if (ok)
        return formatAmount(whole);
    // Not an integer: read it as a decimal number of hundredths, anything else as 0.
    const double value = stored.trimmed().toDouble(&ok);
    // "nan" and "inf" read as numbers too.
    return QString::number(ok && std::isfinite(value) ? value / 100.0 : 0.0, 'f', 2);
}

QStringList RecordRow::columnTexts() const
{
    // The position in this list is the column number, so reordering it moves data under other
    // headings. CreateTime is left out.
    return {QString::number(id),
            optTime,
            phyId,
            cardId,
            userName,
            phone,
            idNum,
            CardType,
            optType,
            pararm,
            money};
}
