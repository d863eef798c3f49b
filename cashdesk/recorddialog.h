#ifndef RECORDDIALOG_H
#define RECORDDIALOG_H

#include "cashtotals.h"
#include "operationrecord.h"
#include "recorddatabase.h"
#include "recordfilter.h"

#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTimeZone>
#include <QVector>

#include <functional>
#include <optional>

class CardRestore;
class QTableWidget;
class QTableWidgetItem;
class RecordStore;

namespace Ui {
class RecordDialog;
}

// What one search shows: the newest rows the filter chooses, and the totals over all of them.
struct DeskPage
{
    bool ok = false;
    int total = -1;    // rows in Record
    int matching = -1; // rows the filter chooses
    RecordRows rows;
    CashTotals totals;
    QVector<DailyAmount> days;
    QDateTime readAt; // the figures are as of this instant
};

// The filter of a search with the days it covers.
struct DeskChoice
{
    RecordFilter filter;
    QDate firstDay;
    QDate lastDay;
    QTimeZone zone;
};

// Lists at most count of the rows choice takes, with the totals and daily net amounts over all of
// them, all read from one state of the store; on the store thread. betweenReads runs after the
// listing and before the totals (tests write there).
DeskPage queryDeskPage(RecordDatabase &db, const DeskChoice &choice, int count,
                       const std::function<void()> &betweenReads = {});

// The cash desk over table Record: records chosen by card number, days, operation, account and
// counter, the newest of them listed, the totals and the daily net amounts over all of them, the
// export and the daily report; and, on a tab of its own, the journal entries an administrator must
// resolve, which root alone resolves.
class RecordDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kMaxListed = 10000;

    // The store must outlive the dialog.
    explicit RecordDialog(RecordStore *store, QWidget *parent = nullptr);
    ~RecordDialog() override;

    // The card on the reader, for the restore of a card whose entry was voided; may stay unset.
    void setCardRestore(CardRestore *restore);

    // Starts a search with keyword and the filters as chosen; the listing is replaced when the
    // store answers (searchFinished()).
    void search(const QString &keyword);
    void clearItems();
    bool isSearching() const { return searching; }
    // A search, a report, the list of unresolved entries or a resolution is waiting for the store.
    bool isBusy() const { return searching || printing || listingPending || resolving || loadingChoices; }

    // The records of the last search, in table order; the export writes exactly these.
    const RecordRows &listedRows() const { return rows; }
    const QStringList &columnTitles() const { return headers; }
    // The totals and the choice of the last search.
    const CashTotals &shownTotals() const { return page.totals; }
    const DeskChoice &shownChoice() const { return shown; }

    // Starts a detached program; returns whether it started. Replaceable so that
    // "打开文件" can be observed without a desktop. An empty function restores the default.
    using FileOpener = std::function<bool(const QString &program, const QStringList &arguments)>;
    static void setFileOpener(FileOpener opener);
    // The program and its one argument that open a saved workbook on this platform.
    static QString fileOpenerProgram();
    static QStringList fileOpenerArguments(const QString &fileName);

    // Lists the unresolved journal entries again (pendingListed()).
    void refreshPending();

signals:
    void sig_close();
    void searchFinished();
    void reportFinished(bool ok);
    void pendingListed();
    void resolveFinished(bool ok);
    // Root's audit was read (ok) or could not be.
    void auditListed(bool ok);

protected:
    void closeEvent(QCloseEvent *event) override;
    // Ask the operator for the workbook's and the report's file names; empty when cancelled.
    virtual QString chooseSaveFile();
    virtual QString chooseReportFile();

private slots:
    void on_pushButton_search_clicked();
    void on_pushButton_clicked();
    void on_pushButton_print_clicked();
    void on_pushButton_recorded_clicked();
    void on_pushButton_voided_clicked();
    void on_pushButton_restore_clicked();
    void on_pushButton_audit_clicked();

private:
    void setupTable();
    void setupFilters();
    void setupTotals();
    void setupPending();
    void loadFilterChoices();
    void showPage(const DeskPage &page);
    void showTotals(const CashTotals &totals);
    // recovered: rows written for vanished journal entries, listed for root below the entries.
    void showPending(bool ok, const QList<JournalEntry> &entries, const RecordRows &recovered);
    // The filter as the widgets choose it; nullopt, with *problem, when the days are the wrong way
    // round or the system's time zone is unknown.
    std::optional<DeskChoice> chosenFilter(const QString &keyword, QString *problem) const;
    void resolveSelected(RecordDatabase::Resolution kind);
    // Reads root's audit; on a shared store, asks once for the supervisor's password first.
    void refreshAudit();
    void showAudit(const QList<RecordDatabase::AuditItem> &items);
    // Asks root for the supervisor role's password and connects with it; then runs next, or says why
    // not in label.
    void connectSupervisor(QLabel *label, std::function<void()> next);
    void updateRestoreButton();
    void offerToOpen(const QString &fileName);
    // Columns wide enough for the longest value each can hold, header and rows high enough.
    void fitColumnsToContents();

    Ui::RecordDialog *ui;
    RecordStore *store = nullptr;
    QPointer<CardRestore> restore;
    bool searching = false;
    bool printing = false;
    bool listingPending = false;
    bool resolving = false;
    bool loadingChoices = false;
    bool restoring = false;
    bool auditing = false;
    quint64 searchToken = 0; // the newest search; an older one's answer is dropped
    QList<QTableWidgetItem *> items;
    QStringList headers;
    RecordRows rows;
    DeskPage page;
    DeskChoice shown;
    // Voided entries by card serial, from the store: a half-written card of one may be restored.
    QHash<QString, JournalEntry> restorable;
    QString resolvedNote; // how the last resolution here ended
};

#endif // RECORDDIALOG_H
