#ifndef RECORDDIALOG_H
#define RECORDDIALOG_H

#include "operationrecord.h"

#include <QDialog>
#include <QList>
#include <QStringList>

#include <functional>

class DatabaseHelper;
class QTableWidgetItem;

namespace Ui {
class RecordDialog;
}

// Browser over table Record: search by card number, list the newest records, export them.
class RecordDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kMaxListed = 10000;

    explicit RecordDialog(QWidget *parent = nullptr);
    ~RecordDialog() override;

    void search(const QString &keyword);
    void clearItems();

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

protected:
    void closeEvent(QCloseEvent *event) override;
    // Asks the operator for the workbook name; empty when cancelled.
    virtual QString chooseSaveFile();

private slots:
    void on_pushButton_search_clicked();
    void on_pushButton_clicked();

private:
    void setupTable();
    // Columns wide enough for the longest value each can hold, header and rows high enough.
    void fitColumnsToContents();

    Ui::RecordDialog *ui;
    DatabaseHelper *store = nullptr;
    QList<QTableWidgetItem *> items;
    QStringList headers;
    RecordRows rows;
};

#endif // RECORDDIALOG_H
