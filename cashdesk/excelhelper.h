#ifndef EXCELHELPER_H
#define EXCELHELPER_H

#include "cashtotals.h"
#include "operationrecord.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#if defined(Q_OS_WIN) && defined(STATION_HAVE_AXCONTAINER)
#include <QAxObject>
using ExcelObject = QAxObject;
#else
#include "automationobject.h"
using ExcelObject = AutomationObject;
#endif

class QProgressBar;

// Writes the listed records to a new workbook through the spreadsheet automation server.
// One helper per export: the constructor starts the server and writes the title row,
// writeRecords() fills and saves, the destructor closes the workbook and quits the server.
class ExcelHelper : public QObject
{
    Q_OBJECT
public:
    static constexpr int kAlignCenter = -4108;
    static constexpr int kAlignLeft = -4131;
    static constexpr int kAlignRight = -4152;
    static constexpr int kColumnWidth = 15;

    ExcelHelper(const QString &fileName, const QStringList &titles, QProgressBar *progressBar,
                const QString &progId = QStringLiteral("Excel.Application"));
    ~ExcelHelper() override;

    // False when the server could not be started or the worksheet could not be obtained.
    bool isValid() const { return sheet != nullptr; }
    // Why the last step failed, empty when nothing failed.
    QString errorString() const { return error; }

    // Writes one row per record after the title row and saves under the file name.
    // False, with errorString(), when the helper is not valid or the save failed.
    bool writeRecords(const RecordRows &records);

    // Adds the sheet "汇总" where the server puts a new sheet (before the listing) with one row per
    // operation, then the summary lines (cashSummaryLines()), then notes a row each after a blank
    // row. Saved by the writeRecords() that follows. False, with errorString(), when the sheet
    // cannot be added.
    bool writeTotals(const CashTotals &totals, const QStringList &notes = QStringList());

    // Rows and columns count from 1.
    void setCellValue(int row, int column, const QVariant &value);
    void setCellAlignment(int row, int column, int horizontal, int vertical);
    void setCellColor(int row, int column, const QColor &color);
    void setCellNumberFormat(int row, int column, const QString &format);
    void setCellColumnWidth(int row, int column, int width);
    void setCellRowHeight(int row, int column, int height);

private slots:
    void recordException(int code, const QString &source, const QString &desc, const QString &help);

private:
    ExcelObject *queryChecked(ExcelObject *from, const char *name, const QVariant &argument,
                              const QString &what);
    void watchExceptions(ExcelObject *object);
    ExcelObject *cell(int row, int column);
    void setCellProperty(int row, int column, const char *name, const QVariant &value);

    QString fileName;
    ExcelObject *application = nullptr;
    ExcelObject *workbooks = nullptr;
    ExcelObject *workbook = nullptr;
    ExcelObject *sheets = nullptr;
    ExcelObject *sheet = nullptr;
    int row = 0;
    QStringList titles;
    QPointer<QProgressBar> progressBar;
    QString error;
    int exceptions = 0; // failures the automation objects reported
};

#endif // EXCELHELPER_H
