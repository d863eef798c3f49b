/*
 * Puts a ReaderSimulator behind a window: the controls call the simulator, and its cardChanged
 * signal brings the outcome back through refresh, so no slot here updates the card views itself.
 * Each list entry carries its card's serial under Qt::UserRole, and that serial is what the slots
 * hand to the simulator. The constructor builds the table cells once, with their notes and
 * colours; showCard afterwards replaces only the text of the data column. The select mode is tied
 * in both directions, because the simulator's text commands can change it too.
 */
#include "readerpanel.h"
#include "ui_readerpanel.h"

#include "readersimulator.h"

#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>

#include <limits>

namespace {

// Counted from the base sector: with a base of 1, sectors 1, 2 and 3 are coloured.
constexpr int kStationSectors = 3;
// One table row per block. The constructor fills this many rows and showCard walks the same
// number, so the two must keep sharing this bound.
constexpr int kBlockCount = SimCard::kSectorCount * SimCard::kBlocksPerSector;
// While the switch is on, every reply is dropped.
constexpr int kDropAll = std::numeric_limits<int>::max();

// The order here is also the order of the header labels and of the texts list in the constructor;
// a new column has to be added in all three places, before ColumnCount.
enum ViewColumn
{
    SectorColumn,
    BlockColumn,
    DataColumn,
    NoteColumn,
    ColumnCount
};

const QColor kStationSectorColour(255, 244, 204);

QString serialText(const QByteArray &serial)
{
    return QString::fromLatin1(serial.toHex().toUpper());
}

} // namespace

// The simulator is borrowed, not owned. Whether it is a PC/SC reader is asked once, while the
// panel is built, so that must be settled beforehand.
ReaderPanel::ReaderPanel(ReaderSimulator *simulator, const QString &portPath, int baseSector, QWidget *parent)
    : QWidget(parent), m_ui(new Ui::ReaderPanel), m_simulator(simulator), m_baseSector(baseSector)
{
    m_ui->setupUi(this);
    m_ui->portEdit->setText(portPath);
    m_ui->portEdit->setMinimumWidth(m_ui->portEdit->fontMetrics().horizontalAdvance(portPath) + 16);

    QTableWidget *view = m_ui->cardView;
    view->setColumnCount(ColumnCount);
    view->setRowCount(kBlockCount);
    view->setHorizontalHeaderLabels(
        {QStringLiteral("扇区"), QStringLiteral("块"), QStringLiteral("数据"), QStringLiteral("说明")});
    view->verticalHeader()->hide();
    // Rows high enough for a Chinese note, whose fallback font has a taller line than the view's.
    const int noteLine = view->fontMetrics().size(0, QStringLiteral("扇区尾块")).height();
    const int dataLine = QFontMetrics(QFontDatabase::systemFont(QFontDatabase::FixedFont)).height();
    view->verticalHeader()->setDefaultSectionSize(qMax(noteLine, dataLine) + 4);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view->horizontalHeader()->setStretchLastSection(true);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (int block = 0; block < kBlockCount; ++block) {
        const int sector = block / SimCard::kBlocksPerSector;
        // With the four blocks to a sector of a 1K card, block 7 is in sector 1 (7 / 4) and is its
        // trailer (7 % 4 = 3).
        const bool trailer = block % SimCard::kBlocksPerSector == SimCard::kTrailerBlock;
        QString note;
        // The first match wins: a station sector's trailer keeps the trailer note, and block 0
        // keeps its own note even when the base sector is 0. The colour below does not depend on
        // this choice.
        if (trailer)
            note = QStringLiteral("扇区尾块");
        else if (block == 0)
            note = QStringLiteral("厂商块");
        else if (isStationSector(sector))
            note = QStringLiteral("发卡数据");
        const QStringList texts{QString::number(sector), QString::number(block), QString(), note};
        for (int column = 0; column < ColumnCount; ++column) {
            auto *item = new QTableWidgetItem(texts.at(column));
            if (column == DataColumn)
                item->setFont(fixed);
            // Trailers hold keys and access bits, not data: greyed so the data stands out.
            if (trailer)
                item->setForeground(palette().brush(QPalette::Disabled, QPalette::Text));
            if (isStationSector(sector))
                item->setBackground(kStationSectorColour);
            // The table takes ownership of the item. Every cell gets one, which lets showCard use
            // item() without a null test.
            view->setItem(block, column, item);
        }
    }

    connect(m_ui->copyButton, &QPushButton::clicked, this, &ReaderPanel::copyPortPath);
    connect(m_ui->placeNewButton, &QPushButton::clicked, this, &ReaderPanel::placeNewCard);
    connect(m_ui->placeChosenButton, &QPushButton::clicked, this, &ReaderPanel::placeChosenCard);
    connect(m_ui->takeAwayButton, &QPushButton::clicked, m_simulator, &ReaderSimulator::removeCard);
    connect(m_ui->loadDumpButton, &QPushButton::clicked, this, &ReaderPanel::loadDump);
    connect(m_ui->saveDumpButton, &QPushButton::clicked, this, &ReaderPanel::saveDump);
    connect(m_ui->cardList, &QListWidget::itemDoubleClicked, this, &ReaderPanel::placeChosenCard);

    // dropReplies counts down and has no on/off state, so the switch is turned into a count: the
    // largest int for on, 0 for off.
    connect(m_ui->dropCheck, &QCheckBox::toggled, m_simulator,
            [this](bool on) { m_simulator->dropReplies(on ? kDropAll : 0); });
    connect(m_ui->splitCheck, &QCheckBox::toggled, m_simulator, &ReaderSimulator::setSplitReplies);
    // Both the check box and the number lead to applyDelay, so a new number counts at once while
    // the box is ticked and has no effect while it is not.
    connect(m_ui->delayCheck, &QCheckBox::toggled, this, &ReaderPanel::applyDelay);
    connect(m_ui->delaySpin, QOverload<int>::of(&QSpinBox::valueChanged), this, &ReaderPanel::applyDelay);
    connect(m_ui->corruptButton, &QPushButton::clicked, m_simulator,
            [this] { m_simulator->corruptNextReply(ReaderSimulator::CorruptBcc); });
    // Sets the count to 1 rather than adding to it: two clicks before the next request still make
    // only one reply late.
    connect(m_ui->lateButton, &QPushButton::clicked, m_simulator,
            [this] { m_simulator->lateReplies(1, m_ui->lateSpin->value()); });
    connect(m_ui->pullAfterButton, &QPushButton::clicked, m_simulator,
            [this] { m_simulator->pullCardAfter(m_ui->pullAfterSpin->value()); });

    // The late and pull-after controls stay enabled, since they act on the processing of requests,
    // which APDUs go through as well.
    if (m_simulator->isPcsc()) {
        m_ui->portLabel->setText(QStringLiteral("vpcd 地址："));
        // A PC/SC reader has no serial line, so its faults do not exist there.
        const QString noLine = QStringLiteral("PC/SC 读卡器没有串行线路");
        for (QWidget *lineFault : std::initializer_list<QWidget *>{
                 m_ui->dropCheck, m_ui->splitCheck, m_ui->delayCheck, m_ui->delaySpin, m_ui->corruptButton}) {
            lineFault->setEnabled(false);
            lineFault->setToolTip(noLine);
        }
    }

    connect(m_simulator, &ReaderSimulator::cardChanged, this, &ReaderPanel::refresh);
    // Set before toggled is connected, so showing the current mode does not send it back to the
    // simulator.
    m_ui->selectFindCheck->setChecked(m_simulator->selectMode() == ReaderSimulator::SelectFind);
    connect(m_ui->selectFindCheck, &QCheckBox::toggled, m_simulator, [this](bool on) {
        m_simulator->setSelectMode(on ? ReaderSimulator::SelectFind : ReaderSimulator::SelectAuto);
    });
    // This cannot go round in circles: setSelectMode returns early when the mode is unchanged, and
    // toggled is emitted only on a change of state.
    connect(m_simulator, &ReaderSimulator::selectModeChanged, this, [this](ReaderSimulator::SelectMode mode) {
        m_ui->selectFindCheck->setChecked(mode == ReaderSimulator::SelectFind);
    });
    refresh();
}

ReaderPanel::~ReaderPanel()
{
    delete m_ui;
}

bool ReaderPanel::isStationSector(int sector) const
{
    return sector >= m_baseSector && sector < m_baseSector + kStationSectors;
}

void ReaderPanel::copyPortPath()
{
    QGuiApplication::clipboard()->setText(m_ui->portEdit->text());
}

void ReaderPanel::placeNewCard()
{
    m_simulator->placeCard();
}

void ReaderPanel::placeChosenCard()
{
    // An empty serial would make placeCard lay a new random card, so without a selection nothing
    // is done.
    const QByteArray serial = chosenSerial();
    if (!serial.isEmpty())
        m_simulator->placeCard(serial);
}

void ReaderPanel::loadDump()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("载入转储"), QString(),
                                     QStringLiteral("卡片转储 (*.bin *.dump *.mfd);;所有文件 (*)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    // Asks for one byte more than a dump holds, so a longer file shows up as 1025 bytes instead of
    // passing as its first 1024. A file that cannot be opened gives an empty array and ends in the
    // same warning.
    const QByteArray dump = file.open(QIODevice::ReadOnly) ? file.read(SimCard::kDumpSize + 1) : QByteArray();
    if (dump.size() != SimCard::kDumpSize || !m_simulator->placeDump(dump))
        QMessageBox::warning(this, QStringLiteral("载入转储"),
                             QStringLiteral("该文件不是 1024 字节的卡片转储。"));
}

void ReaderPanel::saveDump()
{
    // The card selected in the list goes first; the one on the field is the fallback.
    QByteArray serial = chosenSerial();
    if (serial.isEmpty())
        serial = m_simulator->fieldSerial();
    if (serial.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("保存转储"),
                                 QStringLiteral("请先选择或放置一张卡片。"));
        return;
    }
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("保存转储"),
                                                      serialText(serial) + QStringLiteral(".bin"),
                                                      QStringLiteral("卡片转储 (*.bin);;所有文件 (*)"));
    if (path.isEmpty())
        return;
    // Fetched after the dialog, which runs its own event loop: the file gets the card's memory as
    // it is at the moment of saving, not as it was when the button was pressed.
    const QByteArray dump = m_simulator->cardDump(serial);
    QFile file(path);
    // QFile buffers, so write may succeed before the bytes reach the disk; flush brings out an
    // error such as a full disk.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(dump) != dump.size() ||
        !file.flush())
        QMessageBox::warning(this, QStringLiteral("保存转储"), QStringLiteral("无法写入该文件。"));
}

void ReaderPanel::applyDelay()
{
    m_simulator->setReplyDelay(m_ui->delayCheck->isChecked() ? m_ui->delaySpin->value() : 0);
}

QByteArray ReaderPanel::chosenSerial() const
{
    // A list's current item can be deselected, so being current is not enough to count as chosen.
    const QListWidgetItem *item = m_ui->cardList->currentItem();
    return item && item->isSelected() ? item->data(Qt::UserRole).toByteArray() : QByteArray();
}

void ReaderPanel::refresh()
{
    // Must be read before clear() deletes the items; the loop then selects the same serial again,
    // so the choice survives every change of card.
    const QByteArray chosen = chosenSerial();
    const QByteArray field = m_simulator->fieldSerial();
    QListWidget *list = m_ui->cardList;
    list->clear();
    for (const QByteArray &serial : m_simulator->deckSerials()) {
        auto *item = new QListWidgetItem(serialText(serial) +
                                         (serial == field ? QStringLiteral("（在场）") : QString()));
        item->setData(Qt::UserRole, serial);
        list->addItem(item);
        if (serial == chosen)
            list->setCurrentItem(item);
    }
    m_ui->fieldLabel->setText(field.isEmpty() ? QStringLiteral("场内无卡")
                                              : QStringLiteral("场内卡片：%1").arg(serialText(field)));
    // With an empty field the dump is empty too, which blanks the data column.
    showCard(m_simulator->cardDump(field));
}

void ReaderPanel::showCard(const QByteArray &dump)
{
    for (int block = 0; block < kBlockCount; ++block) {
        // Block 5 is bytes 80 to 95. mid() past the end returns an empty array, so an empty dump
        // needs no case of its own.
        const QByteArray data = dump.mid(block * SimCard::kBytesPerBlock, SimCard::kBytesPerBlock);
        m_ui->cardView->item(block, DataColumn)->setText(QString::fromLatin1(data.toHex(' ').toUpper()));
    }
}
