#ifndef XLSXREADBACK_H
#define XLSXREADBACK_H

// Reads a saved workbook back with an independent reader (python3 with openpyxl), so the tests
// judge the file itself and not our own writer.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

struct XlsxSheet
{
    bool ok = false;
    QString error;
    QJsonArray rows;     // cell values, row by row (null for empty cells)
    QJsonArray types;    // openpyxl data types: "s" text, "n" number, ...
    QJsonArray title;    // per title cell: {fill, horizontal, vertical}
    QJsonObject widths;  // column number -> width
    QJsonObject formats; // "row,column" -> number format, for cells not in General
    QJsonObject heights; // row number -> height
    QStringList names;   // every sheet of the workbook, in tab order
    QString active;      // the sheet the workbook opens on

    QString text(int row, int column) const
    {
        const QJsonValue value = rows.at(row - 1).toArray().at(column - 1);
        return value.isDouble() ? QString::number(value.toDouble()) : value.toString();
    }
    QString type(int row, int column) const { return types.at(row - 1).toArray().at(column - 1).toString(); }
};

inline QString openpyxlPython()
{
    // Debian's interpreter carries python3-openpyxl; a python3 earlier in PATH may not.
    for (const QString &candidate :
         {QStringLiteral("/usr/bin/python3"), QStandardPaths::findExecutable(QStringLiteral("python3"))}) {
        if (candidate.isEmpty() || !QFile::exists(candidate))
            continue;
        QProcess probe;
        probe.start(candidate, {QStringLiteral("-c"), QStringLiteral("import openpyxl")});
        if (probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit &&
            probe.exitCode() == 0)
            return candidate;
    }
    return QString();
}

// The first sheet, or the one named sheetName.
inline XlsxSheet readXlsx(const QString &path, const QString &sheetName = QString())
{
    static const char script[] = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb[sys.argv[2]] if len(sys.argv) > 2 and sys.argv[2] else wb.worksheets[0]
out = {"rows": [], "types": [], "title": [], "widths": {}, "formats": {}, "heights": {},
       "names": wb.sheetnames, "active": wb.active.title}
for row in ws.iter_rows():
    out["rows"].append([c.value for c in row])
    out["types"].append([c.data_type for c in row])
    for c in row:
        if c.number_format != "General":
            out["formats"]["%d,%d" % (c.row, c.column)] = c.number_format
for c in ws[1]:
    fill = c.fill.fgColor.rgb if c.fill is not None and c.fill.fill_type == "solid" else None
    out["title"].append({"fill": fill, "horizontal": c.alignment.horizontal, "vertical": c.alignment.vertical})
for dim in ws.column_dimensions.values():
    if dim.width:
        for i in range(dim.min, dim.max + 1):
            out["widths"][str(i)] = dim.width
for key, dim in ws.row_dimensions.items():
    if dim.height:
        out["heights"][str(key)] = dim.height
print(json.dumps(out))
)PY";
    XlsxSheet sheet;
    const QString python = openpyxlPython();
    if (python.isEmpty()) {
        sheet.error = QStringLiteral("python3 with openpyxl not found");
        return sheet;
    }
    QProcess reader;
    reader.start(python, {QStringLiteral("-c"), QString::fromLatin1(script), path, sheetName});
    if (!reader.waitForFinished(120000) || reader.exitCode() != 0) {
        sheet.error = QString::fromLocal8Bit(reader.readAllStandardError());
        return sheet;
    }
    const QJsonObject out = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
    sheet.rows = out.value(QStringLiteral("rows")).toArray();
    sheet.types = out.value(QStringLiteral("types")).toArray();
    sheet.title = out.value(QStringLiteral("title")).toArray();
    sheet.widths = out.value(QStringLiteral("widths")).toObject();
    sheet.formats = out.value(QStringLiteral("formats")).toObject();
    sheet.heights = out.value(QStringLiteral("heights")).toObject();
    for (const QJsonValue &name : out.value(QStringLiteral("names")).toArray())
        sheet.names << name.toString();
    sheet.active = out.value(QStringLiteral("active")).toString();
    sheet.ok = true;
    return sheet;
}

#endif // XLSXREADBACK_H
