/*
 * Provides the helper's full set of calls without touching a spreadsheet: the constructor keeps
 * its first three arguments, the setters return at once, and the calls with a result give false or
 * null.
 */
#include "excelhelper.h"

#include <QProgressBar>

ExcelHelper::ExcelHelper(const QString &fileName, const QStringList &titles, QProgressBar *progressBar,
                         const QString &)
    : fileName(fileName), titles(titles), progressBar(progressBar)
{
}

ExcelHelper::~ExcelHelper() = default;

bool ExcelHelper::writeRecords(const RecordRows &)
{
    // False tells the caller that no rows were written, whatever it passed in.
    return false;
}

void ExcelHelper::setCellValue(int, int, const QVariant &) {}
void ExcelHelper::setCellAlignment(int, int, int, int) {}
void ExcelHelper::setCellColor(int, int, const QColor &) {}
void ExcelHelper::setCellNumberFormat(int, int, const QString &) {}
void ExcelHelper::setCellColumnWidth(int, int, int) {}
void ExcelHelper::setCellRowHeight(int, int, int) {}

void ExcelHelper::recordException(int, const QString &, const QString &, const QString &) {}

ExcelObject *ExcelHelper::queryChecked(ExcelObject *, const char *, const QString &)
{
    // Callers get null for every query, so the result has to be tested before use.
    return nullptr;
}

ExcelObject *ExcelHelper::cell(int, int)
{
    return nullptr;
}

void ExcelHelper::setCellProperty(int, int, const char *, const QVariant &) {}
