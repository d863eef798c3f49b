// The store's rows as the cash desk shows and sums them: texts of any length and encoding, amount
// texts that are not whole numbers, and sums per operation that reach the ends of their range.
// Input: one row's eleven columns, each ended by a 0x1F byte (what is left goes to the last), then
// nothing or the groups that the totals statement returns, 8 bytes a number.

#include "cashtotals.h"
#include "fuzzcheck.h"
#include "operationrecord.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kColumnEnd = '\x1F';
constexpr char kGroupsStart = '\x1E';
constexpr int kColumns = 11;
constexpr int kGroupNumbers = 7;

bool isAmountText(const QString &text)
{
    // Digits, a point and two digits, with a minus in front or not.
    int at = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    const int point = text.indexOf(QLatin1Char('.'));
    if (point <= at || point != text.size() - 3)
        return false;
    for (int i = at; i < text.size(); ++i) {
        if (i != point && !text.at(i).isDigit())
            return false;
    }
    return true;
}

qint64 number(const uint8_t *bytes)
{
    qint64 value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const int groupsAt = input.indexOf(kGroupsStart);
    const QByteArray rowBytes = groupsAt < 0 ? input : input.left(groupsAt);
    const QList<QByteArray> columns = rowBytes.split(kColumnEnd);

    RecordRow row;
    QString *texts[] = {&row.optTime, &row.phyId,    &row.cardId,  &row.userName, &row.phone,
                        &row.idNum,   &row.CardType, &row.optType, &row.pararm,   &row.money};
    row.id = columns.value(0).size();
    for (int i = 0; i < int(std::size(texts)); ++i)
        *texts[i] = QString::fromUtf8(columns.value(i + 1));
    const QStringList shown = row.columnTexts();
    FUZZ_CHECK(shown.size() == kColumns);
    FUZZ_CHECK(shown.at(9) == row.pararm && shown.at(10) == row.money);

    for (const QString *text : {&row.pararm, &row.money}) {
        const QString amount = formatAmountText(*text);
        FUZZ_CHECK(isAmountText(amount));
        bool whole = false;
        const qint64 hundredths = text->trimmed().toLongLong(&whole);
        if (whole)
            FUZZ_CHECK(amount == formatAmount(hundredths));
    }
    FUZZ_CHECK(!recordCardTypeName(row.CardType.toInt()).isEmpty());
    FUZZ_CHECK(!operationTypeName(row.optType.toInt()).isEmpty());

    if (groupsAt < 0)
        return 0;
    QVector<CashTotalsGroup> groups;
    const int groupBytes = kGroupNumbers * int(sizeof(qint64));
    for (int at = groupsAt + 1; at + groupBytes <= input.size(); at += groupBytes) {
        const uint8_t *g = data + at;
        groups.append({int(number(g)), int(number(g + 8)), number(g + 16), number(g + 24), number(g + 32),
                       (number(g + 40) & 1) != 0, number(g + 48)});
    }
    const CashTotals totals = cashTotalsFromGroups(groups);
    FUZZ_CHECK(totals.operations.size() <= groups.size());
    FUZZ_CHECK(totals.issues.size() <= groups.size());
    return 0;
}
