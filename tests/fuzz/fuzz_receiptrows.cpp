// The receipts file's rows, which every operator can write: entry keys, kinds and JSON bodies of any
// text. Each row must turn into an entry the book writes back the same way a second time, so that a
// receipt read back and kept again stays what it was.
// Input: rows ended by 0x1E, each the entry key, the kind and the body ended by 0x1F.

#include "fuzzcheck.h"
#include "receiptbook.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

constexpr char kRowEnd = '\x1E';
constexpr char kFieldEnd = '\x1F';

using Rows = QList<QPair<QString, QString>>;

QList<RecordDatabase::KeptEntry> readBack(const QList<RecordDatabase::KeptEntry> &entries,
                                          const QList<Rows> &rows)
{
    QList<RecordDatabase::KeptEntry> again;
    QHash<QString, int> at;
    for (int i = 0; i < entries.size(); ++i) {
        for (const auto &row : rows.at(i))
            ReceiptBook::takeRow(&again, &at, entries.at(i).key, row.first, row.second);
    }
    return again;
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
    QList<RecordDatabase::KeptEntry> entries;
    QHash<QString, int> at;
    int rows = 0;
    for (const QByteArray &row : input.split(kRowEnd)) {
        const QList<QByteArray> fields = row.split(kFieldEnd);
        ReceiptBook::takeRow(&entries, &at, QString::fromUtf8(fields.value(0)),
                             QString::fromUtf8(fields.value(1)), QString::fromUtf8(fields.value(2)));
        ++rows;
    }
    FUZZ_CHECK(entries.size() == at.size() && entries.size() <= rows);
    for (int i = 0; i < entries.size(); ++i)
        FUZZ_CHECK(at.value(entries.at(i).key) == i);

    // Kept, read back and kept again, every entry is the same rows: nothing read from a file
    // changes on the way through the book.
    QList<Rows> kept;
    for (const RecordDatabase::KeptEntry &entry : entries)
        kept << ReceiptBook::rowBodies(entry);
    const QList<RecordDatabase::KeptEntry> again = readBack(entries, kept);
    FUZZ_CHECK(again.size() <= entries.size());
    int next = 0;
    for (int i = 0; i < entries.size(); ++i) {
        if (kept.at(i).isEmpty())
            continue;
        FUZZ_CHECK(again.at(next).key == entries.at(i).key);
        FUZZ_CHECK(ReceiptBook::rowBodies(again.at(next)) == kept.at(i));
        ++next;
    }
    FUZZ_CHECK(next == again.size());
    return 0;
}
