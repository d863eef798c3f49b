#ifndef RECORDDIALOG_H
#define RECORDDIALOG_H

#include "operationrecord.h"

#include <QDialog>
#include <QList>
#include <QStringList>

#include <functional>

class QTableWidgetItem;
class RecordStore;
struct RecordPage;

namespace Ui {
class RecordDialog;
}

// Browser over table Record: search by card number, list the newest records, export them.
class RecordDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kMaxListed = 10000;

    // The store must outlive the dialog.
    explicit RecordDialog(RecordStore *store, QWidget *parent = nullptr);
    ~RecordDialog() override;

    // Starts a search; the listing is replaced when the store answers (searchFinished()).
    void search(const QString &keyword);
    void clearItems();
    bool isSearching() const { return searching; }

    // The records of the last search, in table order; the export writes exactly these.
    const RecordRows &listedRows() const { return rows; }
    const QStringList &columnTitles() const { return headers; }

    // Starts a detached program; returns whether it started. Replaceable so that
    // "打开文件" can be observed without a desktop. An empty function restores the default.
    using FileOpener = std::function<bool(const QString &program, const QStringList &arguments)>;
    static void setFileOpener(FileOpener opener);
    // The program and its one argument that open a saved workbook on this platform.
    static QString fileOpenerProgram();
    static QStringList fileOpenerArguments(const QString &fileName);

signals:
    void sig_close();
    void searchFinished();

protected:
    void closeEvent(QCloseEvent *event) override;
    // Asks the operator for the workbook name; empty when cancelled.
    virtual QString chooseSaveFile();

private slots:
    void on_pushButton_search_clicked();
    void on_pushButton_clicked();

private:
    void setupTable();
    void showPage(const RecordPage &page);
    // Columns wide enough for the longest value each can hold, header and rows high enough.
    void fitColumnsToContents();

    Ui::RecordDialog *ui;
    RecordStore *store = nullptr;
    bool searching = false;
    quint64 searchToken = 0; // the newest search; an older one's answer is dropped
    QList<QTableWidgetItem *> items;
    QStringList headers;
    RecordRows rows;
};

#endif // RECORDDIALOG_H
