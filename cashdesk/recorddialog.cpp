/*
 * Runs the desk window that lists operation records with their totals and daily chart, exports and
 * prints them, and lets root settle card writes still awaiting a decision. Database work is handed
 * to the store as a job returning a plain struct, and the handler given to whenDone() puts that
 * struct into the widgets. A search reads the filter widgets once and keeps that choice in shown
 * when its answer arrives, so export and printing follow the listing rather than later edits of
 * the widgets. Flags such as printing, resolving, auditing and restoring stop a second start of
 * work that is still under way.
 */
#include "recorddialog.h"

#include "storefunctions.h"
#include "supervisorpassworddialog.h"
#include "ui_recorddialog.h"

#include "accounts.h"
#include "cardimage.h"
#include "cardrestore.h"
#include "dailyreport.h"
#include "excelhelper.h"
#include "mymessagebox.h"
#include "optstamp.h"
#include "readsnapshot.h"
#include "recordstore.h"
#include "textfit.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QHeaderView>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidgetItem>
#include <QTimeZone>

#include <limits>

namespace {

// Days are the machine's local days; without a zone known no date range can be worked out.
const QString kZoneUnknown = QStringLiteral("系统时区无效，无法按日期查询.");

// Starting widths only: fitColumnsToContents() widens a column whose texts or heading need more
// and never narrows one.
constexpr int kDefaultSectionSize = 120;
constexpr int kFirstColumnWidth = 150;
// A lower bound, since the header is made higher when its own size hint asks for it.
constexpr int kHeaderHeight = 25;
// The station's ID number field takes at most this many digits.
constexpr int kLongestIdNumber = 22;
// Counts hexadecimal digits, because the width of the serial column is measured with them.
constexpr int kCardSerialDigits = 8;

// The widest text each column can show, in the table's font.
QStringList widestColumnTexts(const QFontMetrics &metrics)
{
    // Both cases are listed because upper and lower case letters differ in width and the widest
    // one decides.
    const QString hex = QStringLiteral("0123456789abcdefABCDEF");
    // Held in 64 bits so that it can be negated for the amount column: -4294967295 fits neither a
    // 32-bit signed nor a 32-bit unsigned integer.
    const qint64 largestBalance = std::numeric_limits<quint32>::max();
    QStringList cardTypes;
    for (int code : {0, 0x11, 0x12, 0x13})
        cardTypes << recordCardTypeName(code);
    QStringList operations;
    for (int code = 0; code <= kLastOperationType; ++code)
        operations << operationTypeName(code);
    // One text per column, in the order of the headings set in the constructor.
    // fitColumnsToContents() picks them by column index, so a column added or moved there has to
    // be added or moved here too.
    return {withWidestDigits(metrics, QString::number(std::numeric_limits<qint32>::max())),
            withWidestDigits(metrics, QStringLiteral("2000/12/31 23:59")),
            widestText(metrics, hex, kCardSerialDigits),
            widestText(metrics, hex, CardImage::kCardNumberDigits),
            widestGbkText(metrics, CardImage::kHolderNameSize),
            widestText(metrics, QStringLiteral("0123456789"), CardImage::kPhoneDigits),
            widestText(metrics, QStringLiteral("0123456789"), kLongestIdNumber),
            widestOf(metrics, cardTypes),
            widestOf(metrics, operations),
            withWidestDigits(metrics, formatAmount(-largestBalance)),
            withWidestDigits(metrics, formatAmount(largestBalance))};
}

// The one opener shared by all dialogs, created empty on first use. While it is empty,
// offerToOpen() starts the program itself.
RecordDialog::FileOpener &fileOpener()
{
    static RecordDialog::FileOpener opener;
    return opener;
}

const QString kAll = QStringLiteral("全部");

// Names are stored from index 0 while accounts count from 1, so account 1 reads entry 0. The range
// check keeps the index inside the array, and an account outside it gets an empty name.
QString loginAccountName()
{
    return loginAccount >= AccountRoot && loginAccount <= kBuiltInAccountCount
               ? QString::fromLatin1(builtInAccounts[loginAccount - 1])
               : QString();
}

// Carries a report's figures from the store's job to the GUI handler. A default-constructed one
// has ok false, so it reads as a failed job and not as a day with zero totals.
struct ReportData
{
    bool ok = false;
    QDateTime asOf;
    CashTotals totals;
    QList<JournalEntry> entries;
};

// Result of the job in refreshPending(): entries fill the table, restorable decides whether the
// restore button may be used, and recovered adds rows that root alone sees. ok holds only when all
// three could be read.
struct PendingList
{
    bool ok = false;
    QList<JournalEntry> entries;
    QList<JournalEntry> restorable;
    RecordRows recovered;
};

// Values for the account and station boxes. They are used only when both lists were read, so one
// box is not renewed without the other.
struct FilterChoices
{
    bool ok = false;
    QStringList accounts;
    QStringList stations;
};

// The instant an entry stands for: when its operation was accepted, else when its write began.
qint64 entryInstant(const JournalEntry &entry)
{
    return entry.record.optStamp != 0 ? entry.record.optStamp : entry.started.toSecsSinceEpoch();
}

// Whether the filter takes the entry, as it takes records.
bool entryChosen(const JournalEntry &entry, const RecordFilter &filter)
{
    const OperationRecord &record = entry.record;
    const qint64 instant = entryInstant(entry);
    // The range includes its start and excludes its end: with 1000 and 2000 as bounds, 1000 and
    // 1999 are taken and 2000 is not. Adjoining ranges therefore never count an entry twice. A
    // part of the filter that is unset, 0 or empty lets everything through.
    return (!filter.fromStamp || instant >= *filter.fromStamp) &&
           (!filter.toStamp || instant < *filter.toStamp) &&
           (filter.optType == 0 || record.optType == filter.optType) &&
           (filter.account.isEmpty() || record.account == filter.account) &&
           (filter.station.isEmpty() || record.station == filter.station) &&
           (filter.cardKeyword.isEmpty() || record.cardId.contains(filter.cardKeyword, Qt::CaseInsensitive));
}

// Turns a journal entry into a line of the daily report, with its time given in the report's zone
// rather than the machine's current one.
ReportJournalEntry reportEntry(const JournalEntry &entry, const QTimeZone &zone)
{
    ReportJournalEntry line;
    line.time = QDateTime::fromSecsSinceEpoch(entryInstant(entry), zone);
    line.station = entry.record.station;
    line.serial = entry.record.phyId;
    line.cardNumber = entry.record.cardId;
    line.holder = entry.record.userName;
    line.optType = entry.record.optType;
    line.cardType = entry.record.CardType;
    // The amount is kept as text; text that is not a whole number becomes 0 here.
    line.amount = entry.record.pararm.trimmed().toLongLong();
    // The report knows two states, so whatever is not Open is shown as Unresolved.
    line.state = entry.state == JournalEntry::Open ? ReportJournalEntry::State::Open
                                                   : ReportJournalEntry::State::Unresolved;
    return line;
}

QString entryTimeText(const JournalEntry &entry)
{
    // The time text stored with the record wins; only an entry without one gets a text worked out
    // from its instant.
    if (!entry.record.optTime.isEmpty())
        return entry.record.optTime;
    return optTimeTextFromStamp(entryInstant(entry), QTimeZone::systemTimeZone());
}

// The new item has no owner until the caller's setItem() gives it to a table, which then frees it.
QTableWidgetItem *numberItem(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

// A small table exactly as large as its contents, so all of it shows without scrolling.
void fitTable(QTableWidget *table)
{
    // Sizing to the contents has to come first, because the sums below read the resulting widths
    // and heights.
    table->resizeColumnsToContents();
    table->resizeRowsToContents();
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The frame counts on both sides: with a frame of 1 and columns of 80, 50 and 70 the table
    // becomes 2 + 200 = 202 wide.
    int width = 2 * table->frameWidth();
    for (int column = 0; column < table->columnCount(); ++column)
        width += table->columnWidth(column);
    int height = 2 * table->frameWidth() + table->horizontalHeader()->sizeHint().height();
    for (int row = 0; row < table->rowCount(); ++row)
        height += table->rowHeight(row);
    table->setFixedSize(width, height);
}

// "全部" first, then the values; the choice made stays chosen.
void refillChoices(QComboBox *combo, const QStringList &values)
{
    // Has to be read before clear() drops it. The choice is taken from the item data, not the
    // text; the first item carries no data, so "全部" reads as an empty string and needs no
    // restoring.
    const QString current = combo->currentData().toString();
    combo->clear();
    combo->addItem(kAll);
    for (const QString &value : values)
        combo->addItem(value, value);
    if (current.isEmpty())
        return;
    int index = combo->findData(current);
    // A chosen value missing from the new list is added at the end so the filter does not change
    // silently. With "A" chosen and B and C delivered, the box holds 全部, B, C, A and index 3 is
    // selected.
    if (index < 0) {
        combo->addItem(current, current);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

// Runs handler with the future's result on the GUI thread, unless the dialog is gone.
} // namespace

// Reads everything the window shows for one choice: at most count rows, the number of matching
// rows, the totals and the daily amounts. It runs inside a store job and touches no widget.
// betweenReads, when given, is called after the listing and before the totals, where a change to
// the store would make the two disagree without the snapshot.
DeskPage queryDeskPage(RecordDatabase &db, const DeskChoice &choice, int count,
                       const std::function<void()> &betweenReads)
{
    DeskPage page;
    // Has to stay a named local: it lives until the function returns, so all reads below fall
    // inside its transaction. A temporary would end the transaction on this very line.
    const ReadSnapshot snapshot(db.connection());
    // Taken right after the transaction begins, so it tells the time the figures stand for,
    // however long the reads take.
    page.readAt = QDateTime::currentDateTimeUtc();
    bool listed = false;
    page.total = db.recordCount();
    page.rows = db.filteredRecords(choice.filter, count, &page.matching, &listed);
    if (betweenReads)
        betweenReads();
    QString error;
    const std::optional<CashTotals> totals = queryCashTotals(db.connection(), choice.filter, &error);
    const std::optional<QVector<DailyAmount>> days = queryDailyNetAmounts(
        db.connection(), choice.filter, choice.firstDay, choice.lastDay, choice.zone, &error);
    if (!error.isEmpty())
        qWarning("record store: cannot total the chosen records: %s", qUtf8Printable(error));
    // One failed read spoils the whole page, since a listing without its totals could mislead. A
    // negative total also counts as failure. The parts that were read are still filled in below,
    // so a caller has to look at ok first.
    page.ok = snapshot.isOpen() && listed && page.total >= 0 && totals && days;
    if (totals)
        page.totals = *totals;
    if (days)
        page.days = *days;
    return page;
}

RecordDialog::RecordDialog(RecordStore *store, QWidget *parent)
    : QDialog(parent), ui(new Ui::RecordDialog), store(store)
{
    ui->setupUi(this);
    // Filled before setupTable(), which takes the column count and labels from it. showPage() also
    // uses its size to find an item's place, so the order has to match the texts of
    // RecordRow::columnTexts().
    headers << QStringLiteral("序号") << QStringLiteral("操作时间") << QStringLiteral("卡标识")
            << QStringLiteral("用户卡号") << QStringLiteral("用户名") << QStringLiteral("手机号")
            << QStringLiteral("身份证") << QStringLiteral("卡类型") << QStringLiteral("操作类型")
            << QStringLiteral("操作金额") << QStringLiteral("卡余额");
    setupTable();
    setupFilters();
    setupTotals();
    setupPending();
    // The store runs one job at a time: the listing first, the choices' scans after it.
    search(QString());
    loadFilterChoices();
    refreshPending();
}

// The items are cleared while the table still exists, because clearItems() reaches it through ui.
RecordDialog::~RecordDialog()
{
    clearItems();
    delete ui;
}

// Connects the dialog to the object that restores cards, or detaches it when given null. The
// previous object's signals are disconnected first, otherwise it could still change the button and
// the label.
void RecordDialog::setCardRestore(CardRestore *cardRestore)
{
    if (restore)
        restore->disconnect(this);
    restore = cardRestore;
    if (restore) {
        connect(restore, &CardRestore::cardChanged, this, &RecordDialog::updateRestoreButton);
        // A refusal or a result is acted on only while this dialog has a restore of its own
        // running; otherwise the signal belongs to somebody else's request.
        connect(restore, &CardRestore::restoreRefused, this, [this] {
            if (!restoring)
                return;
            restoring = false;
            ui->label_pending->setText(QStringLiteral("该卡现在不能恢复为新卡."));
            updateRestoreButton();
        });
        // On success the note is used up and the pending lists are read again, since the entry may
        // no longer be restorable. On failure the note stays in its field, ready for another try.
        connect(restore, &CardRestore::restoreFinished, this, [this](bool ok) {
            if (!restoring)
                return;
            restoring = false;
            ui->label_pending->setText(ok ? QStringLiteral("已恢复为新卡，可以重新发卡.")
                                          : QStringLiteral("恢复为新卡未完成，请将卡片放回读卡器后重试."));
            if (ok) {
                ui->lineEdit_note->clear();
                refreshPending();
            }
            updateRestoreButton();
        });
    }
    updateRestoreButton();
}

void RecordDialog::setupTable()
{
    QTableWidget *table = ui->tableWidget;
    QHeaderView *header = table->horizontalHeader();
    header->setStyleSheet(QStringLiteral("QHeaderView::section {background-color: rgb(228,234,232);}"));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setColumnCount(headers.size());
    table->setHorizontalHeaderLabels(headers);
    header->setDefaultSectionSize(kDefaultSectionSize);
    table->setColumnWidth(0, kFirstColumnWidth);
    table->setStyleSheet(QStringLiteral("selection-background-color:lightblue;"));
    QFont headerFont;
    headerFont.setWeight(QFont::Bold);
    header->setFont(headerFont);
    // Comes after the labels, the starting widths and the bold font, because it measures the
    // header as it will be drawn and only widens what is set above.
    fitColumnsToContents();
    ui->progressBar->setValue(0);
    // The listing takes most of the room the totals and the chart leave.
    ui->splitter->setStretchFactor(0, 3);
    ui->splitter->setStretchFactor(1, 2);
}

void RecordDialog::setupFilters()
{
    // The search field shows a whole card number.
    reserveTextWidth(ui->lineEdit,
                     widestText(QFontMetrics(ui->lineEdit->font()), QStringLiteral("0123456789abcdefABCDEF"),
                                CardImage::kCardNumberDigits));
    // Both ends start on today, so the search made by the constructor lists the current day.
    const QDate today = QDate::currentDate();
    ui->dateEdit_from->setDate(today);
    ui->dateEdit_to->setDate(today);
    // The item data is what chosenFilter() reads. 0 stands for no restriction on the operation, as
    // in entryChosen().
    ui->comboBox_operation->addItem(kAll, 0);
    for (int code = Issue; code <= kLastOperationType; ++code)
        ui->comboBox_operation->addItem(operationTypeName(code), code);
    // These two boxes get only the "全部" item here; loadFilterChoices() adds the values once the
    // store has answered.
    ui->comboBox_account->addItem(kAll);
    ui->comboBox_station->addItem(kAll);
}

void RecordDialog::setupTotals()
{
    QTableWidget *table = ui->tableWidget_totals;
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels(
        {QStringLiteral("项目"), QStringLiteral("笔数"), QStringLiteral("金额(元)")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->verticalHeader()->hide();
    // Lays out the table with zero figures, so it has its rows and size before the first answer
    // arrives.
    showTotals(CashTotals());
}

// Prepares the pending table and the audit table, and narrows both to what the logged-in account
// may do. The account is looked at once here, so the visible controls are those of the account
// logged in when the dialog was built.
void RecordDialog::setupPending()
{
    QTableWidget *table = ui->tableWidget_pending;
    table->setColumnCount(8);
    table->setHorizontalHeaderLabels({QStringLiteral("操作时间"), QStringLiteral("柜台"),
                                      QStringLiteral("卡标识"), QStringLiteral("用户卡号"),
                                      QStringLiteral("用户名"), QStringLiteral("操作类型"),
                                      QStringLiteral("操作金额"), QStringLiteral("原因")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Admin and guest see the entries; root alone resolves them.
    const bool root = loginAccount == AccountRoot;
    // The casts give the list a single element type; without them the braces would mix label, line
    // edit and button pointers and the loop would not compile.
    for (QWidget *control :
         {static_cast<QWidget *>(ui->label_note), static_cast<QWidget *>(ui->lineEdit_note),
          static_cast<QWidget *>(ui->pushButton_recorded), static_cast<QWidget *>(ui->pushButton_voided),
          static_cast<QWidget *>(ui->pushButton_restore)})
        control->setVisible(root);
    // Stays off until updateRestoreButton() finds a refused card that has a voided entry.
    ui->pushButton_restore->setEnabled(false);

    QTableWidget *audit = ui->tableWidget_audit;
    audit->setColumnCount(8);
    audit->setHorizontalHeaderLabels({QStringLiteral("时间"), QStringLiteral("类别"),
                                      QStringLiteral("卡标识"), QStringLiteral("操作类型"),
                                      QStringLiteral("柜台"), QStringLiteral("账户"),
                                      QStringLiteral("数据库角色"), QStringLiteral("说明")});
    audit->setEditTriggers(QAbstractItemView::NoEditTriggers);
    audit->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Leaving here also skips the connection below, so no audit is read for the other accounts by
    // switching tabs.
    if (!root) {
        ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tab_audit));
        return;
    }
    // Read when first shown: on a shared store that asks for the supervisor's password.
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, [this](int index) {
        // An empty table counts as not yet read. An audit that found nothing is therefore asked
        // for again each time the tab is shown, while a filled one waits for the button.
        if (ui->tabWidget->widget(index) == ui->tab_audit && ui->tableWidget_audit->rowCount() == 0)
            refreshAudit();
    });
}

// Widens columns, rows and window so that the widest possible texts fit, whatever the listing
// holds. It works from widestColumnTexts() and not from actual rows, so the widths do not jump
// from one search to the next.
void RecordDialog::fitColumnsToContents()
{
    QTableWidget *table = ui->tableWidget;
    QHeaderView *header = table->horizontalHeader();
    // Style sheets and fonts take effect on polishing, which otherwise happens when the widget is
    // first shown. Measuring before that could use the wrong font.
    table->ensurePolished();
    header->ensurePolished();
    const QFontMetrics metrics(table->font());
    // What the item delegate puts around a cell's text, and the grid line.
    const int grid = table->showGrid() ? 1 : 0;
    const int textMargin = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    const QStringList widest = widestColumnTexts(metrics);
    int tableWidth = 0;
    for (int column = 0; column < table->columnCount(); ++column) {
        // A text of 100 pixels with a margin of 3 and a grid line needs 100 + 6 + 1 = 107.
        const int cell = textWidth(table->font(), widest.value(column)) + 2 * textMargin + grid;
        // The largest of the current width, the text's need and the heading's need. With 120, 107
        // and 60 the column stays at 120.
        const int width = qMax(qMax(table->columnWidth(column), cell), header->sectionSizeHint(column));
        table->setColumnWidth(column, width);
        tableWidth += width;
    }
    header->setFixedHeight(qMax(kHeaderHeight, header->sizeHint().height()));

    // Rows as high as a line of Chinese text with the delegate's margins.
    const int vMargin = table->style()->pixelMetric(QStyle::PM_FocusFrameVMargin, nullptr, table);
    const int line = metrics.size(0, widest.join(QString())).height();
    QHeaderView *rows = table->verticalHeader();
    rows->setDefaultSectionSize(qMax(rows->defaultSectionSize(), line + 2 * vMargin + grid));

    // Open wide enough to show every column where the screen allows.
    const QMargins margins = layout()->contentsMargins();
    // Adds up all that takes horizontal room beside the columns: row numbers, frame, scroll bar
    // and layout margins. Leaving one out would bring up the horizontal scroll bar although the
    // window was meant to fit.
    const int wanted = tableWidth + rows->sizeHint().width() + 2 * table->frameWidth() +
                       table->verticalScrollBar()->sizeHint().width() + margins.left() + margins.right();
    // The wish is cut to the screen, and the window is never made narrower than it is: 1600 wanted
    // on a screen of 1366 with a window of 900 gives 1366. Without a screen the size stays as it
    // was.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        resize(qMax(width(), qMin(wanted, screen->availableGeometry().width())), height());
}

// Reads the accounts and stations that occur in the records and offers them in the filter boxes.
// It runs apart from the search, so the listing does not wait for it.
void RecordDialog::loadFilterChoices()
{
    loadingChoices = true;
    whenDone<FilterChoices>(this,
                            store->run<FilterChoices>(
                                [](RecordDatabase &db) {
                                    FilterChoices choices;
                                    bool accountsOk = false;
                                    bool stationsOk = false;
                                    choices.accounts = db.recordAccounts(&accountsOk);
                                    choices.stations = db.recordStations(&stationsOk);
                                    choices.ok = accountsOk && stationsOk;
                                    return choices;
                                },
                                FilterChoices()),
                            [this](const FilterChoices &choices) {
                                loadingChoices = false;
                                // After a failed read the boxes keep their present values, so the
                                // filter stays usable.
                                if (!choices.ok)
                                    return;
                                refillChoices(ui->comboBox_account, choices.accounts);
                                refillChoices(ui->comboBox_station, choices.stations);
                            });
}

// Turns the filter widgets into a choice that a store job can use without touching the GUI. On
// failure it returns nothing and sets problem to the text to show. The keyword comes from the
// caller and not from the search field, which lets the constructor search without one.
std::optional<DeskChoice> RecordDialog::chosenFilter(const QString &keyword, QString *problem) const
{
    DeskChoice choice;
    choice.zone = QTimeZone::systemTimeZone();
    choice.firstDay = ui->dateEdit_from->date();
    choice.lastDay = ui->dateEdit_to->date();
    if (!choice.zone.isValid()) {
        *problem = kZoneUnknown;
        return std::nullopt;
    }
    // Both chosen days are meant to count in full, so the range runs over whole local days. It is
    // worked out with the zone stored in the choice, the same one the chart and the report use
    // later.
    const std::optional<StampRange> range = dayRangeStamps(choice.firstDay, choice.lastDay, choice.zone);
    if (!range) {
        *problem = QStringLiteral("起始日期晚于结束日期");
        return std::nullopt;
    }
    choice.filter.cardKeyword = keyword;
    // A card's rows whose instant could not be read would otherwise never be found.
    choice.filter.unstampedToo = !keyword.isEmpty();
    choice.filter.fromStamp = range->from;
    choice.filter.toStamp = range->to;
    // "全部" carries 0 here, and no data at all in the two boxes below, which reads as an empty
    // string. Each of these means no restriction.
    choice.filter.optType = ui->comboBox_operation->currentData().toInt();
    choice.filter.account = ui->comboBox_account->currentData().toString();
    choice.filter.station = ui->comboBox_station->currentData().toString();
    return choice;
}

// Starts a listing for the current filter and returns at once; showPage() fills the window when
// the answer comes. searchFinished() is emitted for the answer that is shown, not for one that was
// overtaken, nor when the filter itself is refused.
void RecordDialog::search(const QString &keyword)
{
    ui->progressBar->setValue(0);
    QString problem;
    const std::optional<DeskChoice> choice = chosenFilter(keyword, &problem);
    if (!choice) {
        ui->label_status->setText(QStringLiteral("查询失败"));
        ui->label_result->setText(problem);
        return;
    }
    ui->label_status->setText(QStringLiteral("正在查询"));
    searching = true;
    // Numbers the searches so that only the latest one is shown. If searches 4 and 5 are both
    // under way, the answer to 4 finds searchToken at 5 and is dropped, and searching stays set
    // until 5 answers.
    const quint64 token = ++searchToken;
    const DeskChoice chosen = *choice;
    whenDone<DeskPage>(
        this,
        store->run<DeskPage>([chosen](RecordDatabase &db) { return queryDeskPage(db, chosen, kMaxListed); },
                             DeskPage()),
        [this, token, chosen](const DeskPage &answer) {
            if (token != searchToken)
                return;
            searching = false;
            // Set together with the page, so the notes of an export and the period of a report
            // belong to the listing on screen.
            shown = chosen;
            showPage(answer);
            emit searchFinished();
        });
}

// Replaces everything the window shows with one answer, or empties it when the answer failed.
void RecordDialog::showPage(const DeskPage &answer)
{
    // A listing always starts from an empty table: items left in place would be freed by the
    // table when overwritten and then freed again from the items list.
    clearItems();
    ui->label_capped->clear();
    if (!answer.ok) {
        // Forgetting the former rows as well makes the export report that there is nothing to
        // write, instead of saving a listing that is no longer shown.
        rows.clear();
        page = DeskPage();
        // No figures rather than zeros that could pass for a day without takings.
        ui->tableWidget_totals->setRowCount(0);
        ui->dailyChart->setDailyAmounts({});
        ui->label_status->setText(QStringLiteral("查询失败"));
        ui->label_result->setText(QStringLiteral("操作记录数据库无法连接"));
        ui->progressBar->setValue(0);
        return;
    }
    rows = answer.rows;
    page = answer;
    page.rows.clear(); // kept once, in rows
    // The items form one flat list, row after row. Each record has to supply exactly one text per
    // heading, or the items of all later rows would slip into the wrong columns.
    items.reserve(rows.size() * headers.size());
    for (const RecordRow &row : qAsConst(rows)) {
        const QStringList texts = row.columnTexts();
        for (const QString &text : texts)
            items.append(new QTableWidgetItem(text));
    }
    const int columns = headers.size();
    // The rows have to exist before setItem() is called, since the table does not grow by itself.
    ui->tableWidget->setRowCount(rows.size());
    for (int r = 0; r < rows.size(); ++r) {
        // Row 2, column 3 of 11 columns is item 2 * 11 + 3 = 25. From here on the table owns the
        // item, and the list holds only a borrowed pointer.
        for (int c = 0; c < columns; ++c)
            ui->tableWidget->setItem(r, c, items.at(r * columns + c));
    }

    ui->label_status->setText(QStringLiteral("查询完成"));
    ui->label_result->setText(QStringLiteral("搜索到了%1条记录(%2)").arg(rows.size()).arg(answer.total));
    // Happens when the listing was cut at its limit: with 1200 matches and 1000 rows listed, the
    // label says that the newest 1000 of 1200 are shown. The totals do not come from the listed
    // rows but from a query of their own.
    if (answer.matching > rows.size())
        ui->label_capped->setText(
            QStringLiteral("仅显示最新%1条，共%2条").arg(rows.size()).arg(answer.matching));
    showTotals(page.totals);
    ui->dailyChart->setDailyAmounts(page.days);
    ui->progressBar->setValue(100);
}

void RecordDialog::showTotals(const CashTotals &totals)
{
    // A common shape for the lines per operation and the summary lines, so one loop can write
    // both. An unset count or amount leaves its cell blank, which is different from a figure of 0.
    struct Line
    {
        QString name;
        std::optional<qint64> count;
        std::optional<qint64> amount;
    };
    QVector<Line> lines;
    for (const CashTotalsLine &line : cashTotalsLines(totals))
        lines.append({line.name, line.count, line.amount});
    for (const CashSummaryLine &line : cashSummaryLines(totals))
        lines.append({line.name, line.count, line.amount});

    QTableWidget *table = ui->tableWidget_totals;
    // Going through zero rows frees the former items before the new rows are made.
    table->setRowCount(0);
    table->setRowCount(lines.size());
    for (int row = 0; row < lines.size(); ++row) {
        const Line &line = lines.at(row);
        table->setItem(row, 0, new QTableWidgetItem(line.name));
        table->setItem(row, 1, numberItem(line.count ? QString::number(*line.count) : QString()));
        table->setItem(row, 2, numberItem(line.amount ? formatAmount(*line.amount) : QString()));
    }
    // The number of lines and the widths of the figures may have changed, so the fixed size is
    // worked out again.
    fitTable(table);
}

void RecordDialog::clearItems()
{
    // Every listed item sits in the table, which frees them all in one sweep; deleting them one
    // by one would make the table search for each.
    ui->tableWidget->setRowCount(0);
    // The table has just freed these items, so the list holds dead pointers and has to be emptied
    // before anything reads it.
    items.clear();
}

// Reads the journal entries awaiting a decision, the voided ones whose card may be restored, and
// the recovered records, all in one job. It then fills the table, renews the restore button and
// emits pendingListed(), after a failed read too.
void RecordDialog::refreshPending()
{
    listingPending = true;
    whenDone<PendingList>(this,
                          store->run<PendingList>(
                              [](RecordDatabase &db) {
                                  PendingList list;
                                  bool restorableOk = false;
                                  bool recoveredOk = false;
                                  // unresolved() writes list.ok directly; the other two results
                                  // are joined to it below, so a single failure marks the whole
                                  // list as failed.
                                  list.entries = db.unresolved(&list.ok);
                                  list.restorable = db.restorableEntries(&restorableOk);
                                  list.recovered = db.recoveredRecords(&recoveredOk);
                                  list.ok = list.ok && restorableOk && recoveredOk;
                                  return list;
                              },
                              PendingList()),
                          [this](const PendingList &list) {
                              listingPending = false;
                              restorable.clear();
                              // Keyed by the serial in upper case, the form in which
                              // updateRestoreButton() and the restore slot have to find it.
                              for (const JournalEntry &voided : list.restorable)
                                  restorable.insert(voided.record.phyId.toUpper(), voided);
                              showPending(list.ok, list.entries,
                                          loginAccount == AccountRoot ? list.recovered : RecordRows());
                              updateRestoreButton();
                              emit pendingListed();
                          });
}

// Shows the entries first and the recovered records below them. Both use the same columns, but
// only the entries can be resolved.
void RecordDialog::showPending(bool ok, const QList<JournalEntry> &entries, const RecordRows &recovered)
{
    QTableWidget *table = ui->tableWidget_pending;
    table->setRowCount(0);
    if (!ok) {
        ui->label_pending->setText(QStringLiteral("操作记录数据库无法连接"));
        return;
    }
    table->setRowCount(entries.size() + recovered.size());
    for (int row = 0; row < entries.size(); ++row) {
        const JournalEntry &entry = entries.at(row);
        const OperationRecord &record = entry.record;
        auto *time = new QTableWidgetItem(entryTimeText(entry));
        // The entry's id travels with the first cell of the row, where resolveSelected() picks it
        // up.
        time->setData(Qt::UserRole, entry.id);
        table->setItem(row, 0, time);
        table->setItem(row, 1, new QTableWidgetItem(record.station));
        table->setItem(row, 2, new QTableWidgetItem(record.phyId));
        table->setItem(row, 3, new QTableWidgetItem(record.cardId));
        table->setItem(row, 4, new QTableWidgetItem(record.userName));
        table->setItem(row, 5, new QTableWidgetItem(operationTypeName(record.optType)));
        // Operations that show no amount get a blank cell, so that the stored text is not taken
        // for money moved.
        table->setItem(
            row, 6,
            numberItem(operationShowsAmount(record.optType) ? formatAmountText(record.pararm) : QString()));
        table->setItem(row, 7, new QTableWidgetItem(entry.reason));
    }
    // Written by a counter whose entry had vanished: root sees them, nothing is left to resolve.
    for (int i = 0; i < recovered.size(); ++i) {
        const RecordRow &record = recovered.at(i);
        // With 3 entries, the first recovered record goes to row 3 and the second to row 4.
        const int row = entries.size() + i;
        auto *time = new QTableWidgetItem(record.optTime);
        // No entry stands behind this row; resolveSelected() refuses a negative id.
        time->setData(Qt::UserRole, qint64(-1));
        table->setItem(row, 0, time);
        table->setItem(row, 1, new QTableWidgetItem());
        table->setItem(row, 2, new QTableWidgetItem(record.phyId));
        table->setItem(row, 3, new QTableWidgetItem(record.cardId));
        table->setItem(row, 4, new QTableWidgetItem(record.userName));
        // A listing row already holds its operation and amount as text, so neither is converted
        // here as it is for an entry above.
        table->setItem(row, 5, new QTableWidgetItem(record.optType));
        table->setItem(row, 6, numberItem(record.pararm));
        table->setItem(row, 7, new QTableWidgetItem(QStringLiteral("记录已恢复")));
    }
    table->resizeColumnsToContents();
    table->resizeRowsToContents();
    // The outcome of a resolution takes precedence over the count, otherwise the refresh that
    // follows it would wipe the message at once. The count covers entries only, because recovered
    // records need no decision.
    if (!resolvedNote.isEmpty())
        ui->label_pending->setText(resolvedNote);
    else if (entries.isEmpty())
        ui->label_pending->setText(QStringLiteral("没有待核对的写卡记录."));
    else
        ui->label_pending->setText(QStringLiteral("共%1笔写卡记录待管理员核对.").arg(entries.size()));
}

// Replaces the starting of the viewer program for every dialog in the process. Passing an empty
// function brings back the normal start.
void RecordDialog::setFileOpener(FileOpener opener)
{
    fileOpener() = std::move(opener);
}

QString RecordDialog::fileOpenerProgram()
{
#ifdef Q_OS_WIN
    return QStringLiteral("explorer");
#else
    return QStringLiteral("xdg-open");
#endif
}

QStringList RecordDialog::fileOpenerArguments(const QString &fileName)
{
#ifdef Q_OS_WIN
    // Qt's file dialog returns paths with forward slashes, while explorer expects backslashes.
    return {QDir::toNativeSeparators(fileName)};
#else
    return {fileName};
#endif
}

void RecordDialog::closeEvent(QCloseEvent *event)
{
    emit sig_close();
    event->accept();
}

// Returns an empty string when the user cancels, which the caller takes as the end of the export.
QString RecordDialog::chooseSaveFile()
{
    return QFileDialog::getSaveFileName(this, tr("Save orbit"), QStringLiteral("."),
                                        tr("Microsoft Office(*.xlsx)"));
}

QString RecordDialog::chooseReportFile()
{
    return QFileDialog::getSaveFileName(this, QStringLiteral("保存日结单"), QStringLiteral("."),
                                        QStringLiteral("PDF(*.pdf)"));
}

void RecordDialog::on_pushButton_search_clicked()
{
    // Takes the former rows off the screen while the query runs. Only the table is emptied: rows,
    // page and shown stay as they are until the answer replaces them.
    clearItems();
    search(ui->lineEdit->text());
    loadFilterChoices();
    refreshPending();
}

// Asks whether to open the saved file and starts the system's program for it. The file is already
// written, so a program that does not start brings a message and nothing else changes.
void RecordDialog::offerToOpen(const QString &fileName)
{
    if (MyMessageBox::showMessageBox(this, QStringLiteral("保存成功"), MessageOpenFile, true) != 0)
        return;
    // The path goes to the program as one argument, never through a shell.
    const QString program = fileOpenerProgram();
    const QStringList arguments = fileOpenerArguments(fileName);
    // An installed opener gets the same program and arguments as the real start. A detached
    // process keeps running after this application ends.
    const bool started =
        fileOpener() ? fileOpener()(program, arguments) : QProcess::startDetached(program, arguments);
    if (!started) {
        qDebug().noquote() << "cannot start" << program;
        MyMessageBox::showMessageBox(this, QStringLiteral("无法打开文件"), MessageOk, true);
    }
}

void RecordDialog::on_pushButton_clicked()
{
    // Looks at the records kept from the last answer, not at the table on screen.
    if (rows.isEmpty()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("没有操作记录"), MessageOk, true);
        return;
    }
    ui->label_status->setText(QStringLiteral("正在导出数据"));
    ui->progressBar->setValue(0);

    QString fileName = chooseSaveFile();
    if (fileName.isEmpty())
        return;
    // The file dialog does not add the extension; the workbook is always an .xlsx file.
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += QStringLiteral(".xlsx");

    // The totals sheet says what it was taken over, and whether the listing holds only part of it.
    QStringList notes = deskChoiceLines(shown.firstDay, shown.lastDay, shown.filter);
    // States when the figures were read, which may be well before the export, in the zone of the
    // search.
    notes << QStringLiteral("截至 %1").arg(optTimeTextFromStamp(page.readAt.toSecsSinceEpoch(), shown.zone));
    if (page.matching > rows.size())
        notes << QStringLiteral("明细表仅含最新%1条记录，共%2条").arg(rows.size()).arg(page.matching);
    // Gets the rows and totals kept from the last answer and runs no new query, so the workbook
    // agrees with the listing. When the totals sheet fails, the listing is not written either, and
    // errorString() gives the reason for whichever step stopped.
    ExcelHelper excel(fileName, headers, ui->progressBar);
    // The totals sheet goes in first; saving the listing saves both.
    if (!excel.writeTotals(page.totals, notes) || !excel.writeRecords(rows)) {
        ui->label_status->setText(QStringLiteral("导出失败"));
        MyMessageBox::showMessageBox(this, QStringLiteral("导出失败：%1").arg(excel.errorString()), MessageOk,
                                     true);
        return;
    }
    ui->label_status->setText(QStringLiteral("正在导出完成"));
    offerToOpen(fileName);
}

// Saves a daily report for the choice behind the current listing. The file name is asked for
// first; then a store job reads the figures, and the handler writes the PDF and offers to open it.
void RecordDialog::on_pushButton_print_clicked()
{
    // The zone becomes valid only with the first answered search, so before that there is no
    // period to report on. The flag keeps two reports from being made at once.
    if (printing || !shown.zone.isValid())
        return;
    QString fileName = chooseReportFile();
    if (fileName.isEmpty())
        return;
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += QStringLiteral(".pdf");

    // The figures are read again now: the report holds them as of its printing.
    printing = true;
    ui->label_status->setText(QStringLiteral("正在生成日结单"));
    // Copied because a search answered in the meantime replaces shown, and the report has to keep
    // the period it was started for.
    const DeskChoice choice = shown;
    whenDone<ReportData>(this,
                         store->run<ReportData>(
                             [choice](RecordDatabase &db) {
                                 ReportData data;
                                 // Totals and journal entries have to come from one state: an
                                 // entry settled between the two reads could otherwise be missing
                                 // from both or appear in both.
                                 const ReadSnapshot snapshot(db.connection());
                                 data.asOf = QDateTime::currentDateTimeUtc();
                                 const std::optional<CashTotals> totals =
                                     queryCashTotals(db.connection(), choice.filter);
                                 bool listed = false;
                                 data.entries = db.unsettled(&listed);
                                 data.ok = totals && listed;
                                 if (totals)
                                     data.totals = *totals;
                                 return data;
                             },
                             ReportData()),
                         [this, choice, fileName](const ReportData &data) {
                             printing = false;
                             // Used as it stands when the read failed; once the data is there,
                             // writeDailyReport() can put its own reason here.
                             QString error = QStringLiteral("操作记录数据库无法连接");
                             bool written = false;
                             if (data.ok) {
                                 DailyReport report;
                                 report.firstDay = choice.firstDay;
                                 report.lastDay = choice.lastDay;
                                 report.zone = choice.zone;
                                 report.filter = choice.filter;
                                 report.printedBy = loginAccountName();
                                 // The time of the reading, not of the writing, so the printed
                                 // time matches the figures.
                                 report.printedAt = data.asOf;
                                 report.totals = data.totals;
                                 for (const JournalEntry &entry : data.entries) {
                                     // The job returns the unsettled entries unfiltered, so they
                                     // are sifted here with the same filter as the totals.
                                     if (entryChosen(entry, choice.filter))
                                         report.journal.append(reportEntry(entry, choice.zone));
                                 }
                                 written = writeDailyReport(fileName, report, &error);
                             }
                             if (!written) {
                                 ui->label_status->setText(QStringLiteral("打印失败"));
                                 MyMessageBox::showMessageBox(
                                     this, QStringLiteral("日结单保存失败：%1").arg(error), MessageOk, true);
                                 emit reportFinished(false);
                                 return;
                             }
                             ui->label_status->setText(QStringLiteral("日结单已保存"));
                             emit reportFinished(true);
                             // Comes last because it waits for the user's answer, and
                             // reportFinished() should not wait with it.
                             offerToOpen(fileName);
                         });
}

void RecordDialog::on_pushButton_recorded_clicked()
{
    resolveSelected(RecordDatabase::Resolution::Recorded);
}

void RecordDialog::on_pushButton_voided_clicked()
{
    resolveSelected(RecordDatabase::Resolution::Voided);
}

// Settles the selected entry as recorded or voided. It checks account, selection and note, lets
// the store do the work, and then shows the outcome and reads the lists again. resolveFinished()
// follows each outcome except a request for the supervisor, which leads to a new attempt instead.
void RecordDialog::resolveSelected(RecordDatabase::Resolution kind)
{
    // The buttons are hidden from the others, but the rule holds here.
    if (loginAccount != AccountRoot) {
        MyMessageBox::showMessageBox(this, QStringLiteral("只有root账户可以核对写卡记录."), MessageOk, true);
        return;
    }
    if (resolving)
        return;
    QTableWidget *table = ui->tableWidget_pending;
    const int row = table->currentRow();
    // Three cases are refused alike: no current row, a row without a first cell, and a recovered
    // record, whose id is -1.
    if (row < 0 || !table->item(row, 0) || table->item(row, 0)->data(Qt::UserRole).toLongLong() < 0) {
        MyMessageBox::showMessageBox(this, QStringLiteral("请先选择一笔写卡记录."), MessageOk, true);
        return;
    }
    const QString note = ui->lineEdit_note->text().trimmed();
    if (note.isEmpty()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("请填写核对说明."), MessageOk, true);
        return;
    }
    // Everything the job and its handler need is copied now, since the table may be refilled
    // before the answer comes.
    const qint64 id = table->item(row, 0)->data(Qt::UserRole).toLongLong();
    const QString serial = table->item(row, 2)->text().toUpper();
    const QString resolver = loginAccountName();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    resolving = true;
    whenDone<RecordDatabase::ResolveResult>(
        this,
        store->run<RecordDatabase::ResolveResult>(
            [id, kind, note, resolver, now](RecordDatabase &db) {
                return db.resolveEntry(id, kind, note, resolver, now);
            },
            RecordDatabase::ResolveResult::Failed),
        [this, kind, serial](const RecordDatabase::ResolveResult &result) {
            // Cleared before the outcomes are looked at, because the supervisor branch calls this
            // method again and would otherwise be stopped by its own flag.
            resolving = false;
            const bool recorded = kind == RecordDatabase::Resolution::Recorded;
            switch (result) {
            case RecordDatabase::ResolveResult::Resolved:
                // Kept in a member and not written to the label, because refreshPending() below
                // sets the label again and takes its text from here.
                resolvedNote = recorded ? QStringLiteral("卡%1的写卡记录已补记.").arg(serial)
                                        : QStringLiteral("卡%1的写卡记录已作废.").arg(serial);
                // Only success uses up the note; after any other outcome it stays for the next
                // attempt.
                ui->lineEdit_note->clear();
                // The card's next read finds no entry holding it.
                if (restore)
                    restore->readAgain();
                // The listing and its totals are read again, since the decision may have changed
                // the records.
                search(ui->lineEdit->text());
                break;
            case RecordDatabase::ResolveResult::NotUnresolved:
                resolvedNote = QStringLiteral("该写卡记录已由其他柜台核对.");
                break;
            case RecordDatabase::ResolveResult::CardNumberTaken:
                resolvedNote = QStringLiteral("该卡号已被其他卡片使用.");
                break;
            case RecordDatabase::ResolveResult::Failed:
                resolvedNote = QStringLiteral("核对失败：操作记录数据库无法使用.");
                break;
            case RecordDatabase::ResolveResult::NeedsSupervisor:
                // Nothing has been resolved yet. Once the password is accepted the whole method
                // runs again, with its checks, and takes the row and note as they are then.
                // Returning here keeps resolveFinished() for the attempt that gets through.
                connectSupervisor(ui->label_pending, [this, kind] { resolveSelected(kind); });
                return;
            }
            refreshPending();
            updateRestoreButton();
            emit resolveFinished(result == RecordDatabase::ResolveResult::Resolved);
        });
}

// Asks for the supervisor's password, opens the supervisor connection in a store job, and runs
// next only when that worked. A cancelled question or a failed connection ends with a text in
// label, and next is dropped.
void RecordDialog::connectSupervisor(QLabel *label, std::function<void()> next)
{
    QString password;
    // An empty role in the store's configuration means the default supervisor name.
    if (!SupervisorPasswordDialog::ask(this,
                                       store->config().supervisorRole.isEmpty()
                                           ? StoreFunctions::kDefaultSupervisor
                                           : store->config().supervisorRole,
                                       &password)) {
        label->setText(QStringLiteral("未输入主管密码，无法核对或查看审计."));
        return;
    }
    whenDone<bool>(
        this, store->run<bool>([password](RecordDatabase &db) { return db.openSupervisor(password); }, false),
        [this, label, next](bool connected) {
            if (!connected) {
                label->setText(QStringLiteral("主管密码错误或操作记录数据库无法连接."));
                return;
            }
            next();
        });
}

void RecordDialog::on_pushButton_audit_clicked()
{
    refreshAudit();
}

// Reads the audit list, asking for the supervisor first if the store demands it. auditListed() is
// emitted once a reading has succeeded or failed, not for the round that only found a supervisor
// was needed.
void RecordDialog::refreshAudit()
{
    if (auditing)
        return;
    auditing = true;
    struct Audit
    {
        bool ok = false;
        bool needsSupervisor = false;
        QList<RecordDatabase::AuditItem> items;
    };
    whenDone<Audit>(this,
                    store->run<Audit>(
                        [](RecordDatabase &db) {
                            Audit audit;
                            audit.items = db.audit(&audit.ok, &audit.needsSupervisor);
                            return audit;
                        },
                        Audit()),
                    [this](const Audit &audit) {
                        // Has to be cleared before the supervisor branch, whose retry calls this
                        // method again and would return at the check above.
                        auditing = false;
                        if (audit.needsSupervisor) {
                            connectSupervisor(ui->label_audit, [this] { refreshAudit(); });
                            return;
                        }
                        // A failed reading changes only the label; rows from an earlier reading
                        // stay in the table.
                        if (!audit.ok)
                            ui->label_audit->setText(QStringLiteral("操作记录数据库无法连接"));
                        else
                            showAudit(audit.items);
                        emit auditListed(audit.ok);
                    });
}

void RecordDialog::showAudit(const QList<RecordDatabase::AuditItem> &items)
{
    // Display names for the item keys the store returns. A key not listed here is shown as it is,
    // so a new kind still appears.
    static const QHash<QString, QString> itemNames = {
        {QStringLiteral("record"), QStringLiteral("记录")},
        {QStringLiteral("trace"), QStringLiteral("无记录结束")},
        {QStringLiteral("resolution"), QStringLiteral("管理员核对")},
        {QStringLiteral("entry"), QStringLiteral("重新打开的写卡")}};
    QTableWidget *table = ui->tableWidget_audit;
    table->setRowCount(0);
    table->setRowCount(items.size());
    for (int row = 0; row < items.size(); ++row) {
        const RecordDatabase::AuditItem &item = items.at(row);
        // An item without a time, 0 or less, gets a blank cell and not a date in 1970.
        const QString when =
            item.at > 0
                ? QDateTime::fromSecsSinceEpoch(item.at).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                : QString();
        // Eight cells in the order of the audit headings in setupPending(). The last joins kind
        // and note: "a" with note "b" reads "a: b", and without a note just "a".
        const QStringList cells = {
            when,         itemNames.value(item.item, item.item),
            item.serial,  operationTypeName(item.optType),
            item.station, item.account,
            item.dbRole,  item.note.isEmpty() ? item.kind : item.kind + QStringLiteral(": ") + item.note};
        for (int column = 0; column < cells.size(); ++column)
            table->setItem(row, column, new QTableWidgetItem(cells.at(column)));
    }
    table->resizeColumnsToContents();
    ui->label_audit->setText(items.isEmpty() ? QStringLiteral("没有需要审计的记录.")
                                             : QStringLiteral("共%1项需要审计.").arg(items.size()));
}

// Allows a restore only for root, with a restore object set, none running, and the refused card
// among the voided entries. It has to be called after a change to any of these, as the handlers
// for a changed card, a new pending list and a finished restore do.
void RecordDialog::updateRestoreButton()
{
    const bool allowed = loginAccount == AccountRoot && restore && !restoring &&
                         restorable.contains(restore->refusedCardSerial());
    ui->pushButton_restore->setEnabled(allowed);
}

// Starts turning the refused card back into a new one, with the note as the reason. The work goes
// on after this returns; its end comes through the signals connected in setCardRestore().
void RecordDialog::on_pushButton_restore_clicked()
{
    if (loginAccount != AccountRoot) {
        MyMessageBox::showMessageBox(this, QStringLiteral("只有root账户可以恢复卡片."), MessageOk, true);
        return;
    }
    if (!restore || restoring)
        return;
    const QString note = ui->lineEdit_note->text().trimmed();
    if (note.isEmpty()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("请填写核对说明."), MessageOk, true);
        return;
    }
    // Read once, so the entry that is looked up and the card that is restored go by the same
    // serial even if another card is presented meanwhile.
    const QString serial = restore->refusedCardSerial();
    // Only a card of a voided entry; the card itself is then checked against the entry's digests.
    if (!restorable.contains(serial) || !restore->restoreToFactory(serial, restorable.value(serial), note)) {
        MyMessageBox::showMessageBox(this, QStringLiteral("该卡现在不能恢复为新卡."), MessageOk, true);
        updateRestoreButton();
        return;
    }
    // Set only after the request was accepted. From here the signal handlers act on the result,
    // and the button stays off until one of them clears the flag.
    restoring = true;
    ui->label_pending->setText(QStringLiteral("正在恢复为新卡，请勿移动卡片."));
    updateRestoreButton();
}
