#ifndef OPERATIONRECORD_H
#define OPERATIONRECORD_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Codes stored in the optType column of table Record.
enum OperationType : quint8
{
    Issue = 1,
    Recharge = 2,
    Deduct = 3,
    Unlock = 4,
    ChangePassword = 5,
    Cancel = 6,
    ChangeChargingFee = 7,
    // Root's decisions on a card whose balance the store doubts.
    RestoreBalance = 8,
    FreezeCard = 9,
    AcceptBalance = 10
};
inline constexpr int kLastOperationType = AcceptBalance;

// One completed card operation, as the write-back chain hands it to the record store.
// The card password is deliberately absent: it never reaches the database.
struct OperationRecord
{
    QString phyId;
    QString cardId;
    QString userName;
    quint8 CardType = 0;
    quint32 money = 0; // card balance, hundredths
    QString CreateTime;
    QString phone;
    QString idNum;
    quint8 usePaswd = 0;
    quint8 optType = 0;
    QString pararm; // signed operation amount in hundredths, as decimal text
    QString optTime;
    // Appended columns: who made the operation and when, for the shared store and the cash desk.
    QString station;     // the counter's name
    QString account;     // "root", "admin" or "guest"
    qint64 optStamp = 0; // the instant it was accepted: seconds since the epoch, UTC; 0 unknown
};

// One row read back for the browser and the export: display texts only, apart from the id.
struct RecordRow
{
    qint32 id = 0;
    QString phyId;
    QString cardId;
    QString userName;
    QString CardType;
    QString money;
    QString CreateTime;
    QString phone;
    QString idNum;
    QString optType;
    QString pararm;
    QString optTime;

    // The browser's eleven columns, in their order.
    QStringList columnTexts() const;
};

using RecordRows = QList<RecordRow>;

// Display names: "钱包卡", "鉴权卡", "管理卡", anything else "未知卡".
QString recordCardTypeName(int code);
// Display names of the operation codes 1..10, anything else "未知操作".
QString operationTypeName(int code);
// Whether the browser shows the pararm amount for this operation code.
bool operationShowsAmount(int code);
// Hundredths as text with two decimals: 250 -> "2.50", -500 -> "-5.00".
QString formatAmount(qint64 hundredths);
// Stored amount text (integer hundredths) as display text; empty or non-numeric text reads as 0.
QString formatAmountText(const QString &stored);

#endif // OPERATIONRECORD_H
