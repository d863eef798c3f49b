/*
 * Lists serial ports and PC/SC readers in one combo box and tells which one to open. Added entries
 * carry a PortEntry as data, so the full name survives even when the shown text is shortened.
 * Lookup by index, search and the choice of a listed entry go through portEntryAt and so agree on
 * what an entry means.
 */
#include "portentry.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QVariant>

namespace {

QString firstWord(const QString &text)
{
    // "COM3 USB Serial" gives "COM3"; text without a blank is returned whole.
    const int blank = text.indexOf(QLatin1Char(' '));
    return blank < 0 ? text : text.left(blank);
}

void addEntry(QComboBox *box, const PortEntry &entry, const QString &text)
{
    // Measured in the field's font, which shows the chosen entry.
    const QFontMetrics metrics(box->lineEdit() ? box->lineEdit()->font() : box->font());
    // The middle goes: the end tells readers of one kind apart (their slot numbers), the start the kind.
    const QString shown =
        metrics.elidedText(text, Qt::ElideMiddle, kPortEntryMaxChars * metrics.averageCharWidth());
    box->addItem(shown, QVariant::fromValue(entry));
    // Only a shortened entry needs the tooltip. addItem appends, so the new entry is at count() -
    // 1.
    if (shown != text)
        box->setItemData(box->count() - 1, text, Qt::ToolTipRole);
}

} // namespace

void addSerialPortEntry(QComboBox *box, const QString &portName, const QString &description)
{
    addEntry(box, {PortEntry::Serial, portName}, portName + QLatin1Char(' ') + description);
}

void addPcscReaderEntry(QComboBox *box, const QString &readerName)
{
    addEntry(box, {PortEntry::Pcsc, readerName}, QStringLiteral("PC/SC: ") + readerName);
}

PortEntry portEntryAt(const QComboBox *box, int index)
{
    const QVariant data = box->itemData(index);
    if (data.userType() == qMetaTypeId<PortEntry>())
        return data.value<PortEntry>();
    return {PortEntry::Serial, firstWord(box->itemText(index))};
}

PortEntry chosenPortEntry(const QComboBox *box)
{
    const int index = box->currentIndex();
    // In an editable box the index can still point at the old entry while other text is being
    // typed. The entry counts only as long as its text is what the field shows.
    if (index >= 0 && box->itemText(index) == box->currentText())
        return portEntryAt(box, index);
    return {PortEntry::Serial, firstWord(box->currentText())};
}

int findPortEntry(const QComboBox *box, const PortEntry &entry)
{
    for (int i = 0; i < box->count(); ++i) {
        // Kind and full name must both match, so a reader and a port of the same name stay apart.
        // With duplicates the first one wins.
        if (portEntryAt(box, i) == entry)
            return i;
    }
    return -1;
}
