/*
 * Stands in for a spreadsheet automation server: it keeps workbooks in memory and writes them as
 * xlsx files through libxlsxwriter. An object is a light handle made of a kind, a few ids and a
 * shared pointer to one model; querySubObject walks from application to workbook, sheet, cell and
 * interior, handing out child handles. setProperty and property change and read the model through
 * those ids, and nothing reaches the disk until dynamicCall runs a save. Handles look their target
 * up by id on use, so one whose workbook was closed fails cleanly instead of pointing at freed
 * data. After Quit the model refuses further calls, and a new setControl is needed to start again.
 */
#include "automationobject.h"

#include <QColor>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <xlsxwriter.h>

#include <cstdio>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// The spreadsheet's own constants (alignment enumerations and sheet limits).
constexpr int kXlGeneral = 1;
constexpr int kXlLeft = -4131;
constexpr int kXlRight = -4152;
// Centre and justify serve both directions, so formatFor maps the same number to a different
// library constant for horizontal and for vertical.
constexpr int kXlCenter = -4108;
constexpr int kXlJustify = -4130;
constexpr int kXlTop = -4160;
constexpr int kXlBottom = -4107;
// These two limits are checked when a cell handle is made, which keeps the later conversions to
// the library's row and column types in range.
constexpr int kMaxRows = 1048576;
constexpr int kMaxColumns = 16384;
// The code does not fit a signed 32-bit int as written; subtracting 2^32 gives the same bit
// pattern as -2146827284.
constexpr int kCallFailed = int(0x800A03EC - 0x100000000LL); // the server's generic "call failed" code

const QString kApplicationProgId = QStringLiteral("Excel.Application");
const QString kServerName = QStringLiteral("Microsoft Excel");

// One cell's content and look. The defaults describe an untouched cell, which formatFor recognises
// and gives no format at all.
struct CellData
{
    QVariant value;
    int horizontal = kXlGeneral;
    int vertical = kXlBottom;
    bool filled = false;
    // Means something only while filled is true; 0 by itself would be a colour.
    QRgb fill = 0;
    QString numberFormat;
};

struct SheetData
{
    QString name;
    // Sparse: only cells that were addressed by a property write have an entry, under the key
    // built by cellKey.
    QHash<quint64, CellData> cells;
    // Widths and heights are keyed by 1-based column and row numbers, as callers count them;
    // writeXlsx shifts them to the library's 0-based ones.
    QMap<int, double> columnWidths;
    QMap<int, double> rowHeights;
    int id = 0; // stays with the sheet when others are added before it
};

// One open workbook. The order of the sheets list is the tab order, while activeSheet holds an id,
// so inserting a sheet does not change which one is active.
struct WorkbookData
{
    int id = 0;
    QString name;
    // Absolute path of the last successful save; empty until then, which is how Save knows it has
    // no target.
    QString fullName;
    QList<SheetData> sheets;
    int activeSheet = 0; // id
    // Starts at 1 and only grows, so an id is not reused within the workbook and 0 can stand for
    // no sheet.
    int nextSheet = 1;
};

// Packs the row into the high and the column into the low 32 bits: row 2, column 3 gives
// 0x0000000200000003. The inner casts to 32 bits stop a sign extension from spilling into the
// other half.
quint64 cellKey(int row, int column)
{
    return (quint64(quint32(row)) << 32) | quint32(column);
}

// "SaveAs(const QString&)" and "SetVisible (bool Visible)" are called by name; the signature
// only documents the arguments.
QString memberName(const char *function)
{
    QString name = QString::fromLatin1(function);
    const int paren = name.indexOf(QLatin1Char('('));
    if (paren >= 0)
        name.truncate(paren);
    // Cutting "SetVisible (bool Visible)" at the parenthesis leaves a trailing space, which would
    // make the comparison with the plain name fail.
    return name.trimmed();
}

// Ignores case, because callers may spell members as "WorkBooks" or "Workbooks".
bool is(const QString &name, const char *expected)
{
    return name.compare(QLatin1String(expected), Qt::CaseInsensitive) == 0;
}

// Colours reach the server as COM colour values: red in the low byte, then green, then blue.
int toComColor(QRgb rgb)
{
    // For red 255, green 128, blue 0 this gives 255 + 128 * 256 = 33023. The alpha part is
    // dropped.
    return qRed(rgb) | (qGreen(rgb) << 8) | (qBlue(rgb) << 16);
}

// Inverse of toComColor: 255 comes back as pure red, with alpha set to opaque.
QRgb fromComColor(int value)
{
    return qRgb(value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff);
}

QByteArray pathBytes(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

// Both branches move within one volume only, which holds because writeXlsx puts its scratch file
// in the target's own folder. error must not be null and is written on failure only.
bool replaceFile(const QString &from, const QString &to, QString *error)
{
#ifdef Q_OS_WIN
    const bool ok = MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                                reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
#else
    // rename() replaces an existing target in one step, so no half-written file ever shows.
    const bool ok = std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
    if (!ok)
        *error = QStringLiteral("cannot replace %1").arg(QDir::toNativeSeparators(to));
    return ok;
}

// Returns the library format for a cell's look, or null when it has the default one. Formats
// belong to the book that made them, so the cache must be used with that one book and dropped once
// it is closed.
lxw_format *formatFor(lxw_workbook *book, QHash<QString, lxw_format *> &cache, const CellData &cell)
{
    if (cell.horizontal == kXlGeneral && cell.vertical == kXlBottom && !cell.filled &&
        cell.numberFormat.isEmpty())
        return nullptr;
    // A centred cell without fill gives "-4108|-4107|-1|0|". The -1 keeps an unfilled cell apart
    // from a black fill, whose value is 0. The number format is put in last, so a percent sign
    // followed by a digit inside it is not taken for another placeholder.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(cell.horizontal)
                            .arg(cell.vertical)
                            .arg(cell.filled ? int(cell.fill & 0xffffff) : -1)
                            .arg(cell.numberFormat.size())
                            .arg(cell.numberFormat);
    if (lxw_format *known = cache.value(key))
        return known;

    lxw_format *format = workbook_add_format(book);
    switch (cell.horizontal) {
    case kXlLeft:
        format_set_align(format, LXW_ALIGN_LEFT);
        break;
    case kXlRight:
        format_set_align(format, LXW_ALIGN_RIGHT);
        break;
    case kXlCenter:
        format_set_align(format, LXW_ALIGN_CENTER);
        break;
    case kXlJustify:
        format_set_align(format, LXW_ALIGN_JUSTIFY);
        break;
    // Alignment numbers without a case are accepted by setProperty but leave the library's default
    // here.
    default:
        break;
    }
    switch (cell.vertical) {
    case kXlTop:
        format_set_align(format, LXW_ALIGN_VERTICAL_TOP);
        break;
    case kXlCenter:
        format_set_align(format, LXW_ALIGN_VERTICAL_CENTER);
        break;
    case kXlJustify:
        format_set_align(format, LXW_ALIGN_VERTICAL_JUSTIFY);
        break;
    default:
        break;
    }
    if (cell.filled) {
        format_set_pattern(format, LXW_PATTERN_SOLID);
        // The low 24 bits of a QRgb are already red, green, blue from high to low as the library
        // expects; the mask removes the alpha byte.
        format_set_bg_color(format, lxw_color_t(cell.fill & 0xffffff));
    }
    if (!cell.numberFormat.isEmpty())
        format_set_num_format(format, cell.numberFormat.toUtf8().constData());
    cache.insert(key, format);
    return format;
}

// The type of the stored variant decides the cell type: the int 12 becomes a number, the string
// "12" stays text. A cell without content is written only if it has a format, so that a fill or
// alignment on an empty cell still shows.
lxw_error writeCell(lxw_worksheet *sheet, lxw_row_t row, lxw_col_t column, const CellData &cell,
                    lxw_format *format)
{
    const QVariant &value = cell.value;
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return format ? worksheet_write_blank(sheet, row, column, format) : LXW_NO_ERROR;
    case QMetaType::Bool:
        return worksheet_write_boolean(sheet, row, column, value.toBool(), format);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        // The library takes numbers as double, so integers beyond 2^53 are rounded; long digit
        // strings have to be stored as text to keep their digits.
        return worksheet_write_number(sheet, row, column, value.toDouble(), format);
    // The remaining types go in as their text form. One that has no text form yields an empty
    // string and is treated like an empty cell.
    default: {
        const QByteArray text = value.toString().toUtf8();
        if (text.isEmpty())
            return format ? worksheet_write_blank(sheet, row, column, format) : LXW_NO_ERROR;
        return worksheet_write_string(sheet, row, column, text.constData(), format);
    }
    }
}

// Writes the whole workbook or leaves the target as it was: true means the finished file is in
// place, false means *error holds the reason. The model is only read, so a failed save can be
// repeated.
bool writeXlsx(const WorkbookData &data, const QString &target, QString *error)
{
    const QFileInfo info(target);
    // Catches an empty target as well as one that ends in a slash and names only a folder.
    if (info.fileName().isEmpty()) {
        *error = QStringLiteral("no file name given");
        return false;
    }
    const QDir folder = info.absoluteDir();
    if (!folder.exists()) {
        *error = QStringLiteral("folder %1 does not exist").arg(QDir::toNativeSeparators(folder.path()));
        return false;
    }

    // Written under a scratch name beside the target, then moved over it. The scratch file is
    // created like any new file (not owner-only), and takes over the permissions of a file it replaces.
    QFile scratch;
    // NewOnly makes the open fail if the name is taken, so a file that happens to have it is not
    // overwritten; another random name is then tried, eight at most.
    for (int attempt = 0; attempt < 8 && !scratch.isOpen(); ++attempt) {
        scratch.setFileName(
            folder.filePath(QStringLiteral(".workbook-%1.tmp")
                                .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))));
        scratch.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    }
    if (!scratch.isOpen()) {
        *error = QStringLiteral("cannot write in %1: %2")
                     .arg(QDir::toNativeSeparators(folder.path()), scratch.errorString());
        return false;
    }
    // Opening it has reserved the name and shown that the folder is writable. It is closed because
    // the library opens the file again by name.
    scratch.close();
    const QString scratchName = scratch.fileName();
    bool kept = false;
    // Covers each return from here on: unless the final move succeeded, the scratch file is
    // deleted.
    const auto removeScratch = qScopeGuard([&] {
        if (!kept)
            QFile::remove(scratchName);
    });

    lxw_workbook *book = workbook_new(pathBytes(scratchName).constData());
    if (!book) {
        *error = QStringLiteral("cannot create the workbook");
        return false;
    }
    lxw_error failure = LXW_NO_ERROR;
    QHash<QString, lxw_format *> formats;
    for (const SheetData &sheetData : data.sheets) {
        lxw_worksheet *sheet = workbook_add_worksheet(book, sheetData.name.toUtf8().constData());
        if (!sheet) {
            failure = LXW_ERROR_SHEETNAME_ALREADY_USED;
            // Leaves the loop instead of returning, because workbook_close below has to run to
            // release the book.
            break;
        }
        if (sheetData.id == data.activeSheet)
            worksheet_activate(sheet);
        // Keys count from 1 and the library from 0, so column 1 goes in as first and last column
        // 0.
        for (auto it = sheetData.columnWidths.cbegin(); it != sheetData.columnWidths.cend(); ++it)
            worksheet_set_column(sheet, lxw_col_t(it.key() - 1), lxw_col_t(it.key() - 1), it.value(),
                                 nullptr);
        for (auto it = sheetData.rowHeights.cbegin(); it != sheetData.rowHeights.cend(); ++it)
            worksheet_set_row(sheet, lxw_row_t(it.key() - 1), it.value(), nullptr);
        // The hash hands the cells out in no particular order; the library sorts them into rows
        // itself in its default mode.
        for (auto it = sheetData.cells.cbegin(); it != sheetData.cells.cend(); ++it) {
            // Undoes cellKey and shifts to 0-based: 0x0000000200000003 becomes row 1, column 2.
            const lxw_row_t row = lxw_row_t((it.key() >> 32) - 1);
            const lxw_col_t column = lxw_col_t((it.key() & 0xffffffffu) - 1);
            const lxw_error result =
                writeCell(sheet, row, column, it.value(), formatFor(book, formats, it.value()));
            // Keeps the first error as the one to report; the remaining cells are still processed.
            if (result != LXW_NO_ERROR && failure == LXW_NO_ERROR)
                failure = result;
        }
    }
    // This call writes the file and frees the book with its sheets and formats, so it is needed
    // after a failure too, and the cached format pointers must not be used past it.
    const lxw_error closed = workbook_close(book);
    if (failure == LXW_NO_ERROR)
        failure = closed;
    if (failure != LXW_NO_ERROR) {
        *error = QString::fromUtf8(lxw_strerror(failure));
        return false;
    }
    // Done before the move, so the new file never appears under the target name with other
    // permissions than the old one had.
    if (info.isFile())
        QFile::setPermissions(scratchName, QFile::permissions(info.absoluteFilePath()));
    // If the move fails, kept stays false and the guard removes the scratch file.
    kept = replaceFile(scratchName, info.absoluteFilePath(), error);
    return kept;
}

} // namespace

// State behind one application object, shared by it and the handles derived from it. Lookups go by
// id because list positions shift when workbooks close or sheets are added.
struct AutomationModel
{
    // visible and displayAlerts are kept so that a caller reads back what it set; saving and
    // closing do not look at them.
    bool visible = true;
    bool displayAlerts = true;
    // Is not reset once set; setControl creates a fresh model instead.
    bool quit = false;
    QList<WorkbookData> workbooks;
    // An id, not a position; 0 means that no workbook is open.
    int activeWorkbook = 0;
    int nextWorkbook = 1;

    // Null when the workbook is closed. Use the pointer at once: adding or closing a workbook may
    // invalidate it.
    WorkbookData *workbook(int id)
    {
        for (WorkbookData &book : workbooks) {
            if (book.id == id)
                return &book;
        }
        return nullptr;
    }

    SheetData *sheet(int bookId, int sheetId)
    {
        if (WorkbookData *book = workbook(bookId)) {
            for (SheetData &sheet : book->sheets) {
                if (sheet.id == sheetId)
                    return &sheet;
            }
        }
        return nullptr;
    }

    // The id of the sheet at a 0-based position, 0 when there is none.
    int sheetAt(int bookId, int index)
    {
        const WorkbookData *book = workbook(bookId);
        return book && index >= 0 && index < book->sheets.size() ? book->sheets.at(index).id : 0;
    }

    // As the server does: "Sheet<n>" before the active sheet, and active from then on.
    int addSheet(int bookId)
    {
        WorkbookData *book = workbook(bookId);
        if (!book)
            return 0;
        SheetData sheet;
        sheet.id = book->nextSheet++;
        sheet.name = QStringLiteral("Sheet%1").arg(sheet.id);
        // Finds the active sheet's place, which is 0 in an empty workbook. Adding twice to a book
        // with Sheet1 gives Sheet2, Sheet1 and then Sheet3, Sheet2, Sheet1.
        int position = 0;
        while (position < book->sheets.size() && book->sheets.at(position).id != book->activeSheet)
            ++position;
        book->sheets.insert(position, sheet);
        book->activeSheet = sheet.id;
        return sheet.id;
    }

    void addWorkbook()
    {
        WorkbookData book;
        book.id = nextWorkbook++;
        book.name = QStringLiteral("Book%1").arg(book.id);
        // The book has to be in the list before addSheet is called, since that looks it up by id.
        // A new workbook thus starts with one active sheet.
        workbooks.append(book);
        activeWorkbook = book.id;
        addSheet(book.id);
    }

    void closeWorkbook(int id)
    {
        for (int i = 0; i < workbooks.size(); ++i) {
            if (workbooks.at(i).id == id) {
                workbooks.removeAt(i);
                break;
            }
        }
        // When the active workbook goes, the last one in the list takes over, which is the most
        // recently added of those left.
        if (activeWorkbook == id)
            activeWorkbook = workbooks.isEmpty() ? 0 : workbooks.constLast().id;
    }
};

AutomationObject::AutomationObject(QObject *parent) : QObject(parent) {}

AutomationObject::AutomationObject(const QString &control, QObject *parent) : QObject(parent)
{
    setControl(control);
}

// Used by child() to make a handle that shares the model; the shared pointer keeps the model alive
// as long as a handle refers to it.
AutomationObject::AutomationObject(Kind kind, QSharedPointer<AutomationModel> model, QObject *parent)
    : QObject(parent), kind(kind), model(std::move(model))
{
}

AutomationObject::~AutomationObject() = default;

bool AutomationObject::setControl(const QString &control)
{
    // Recorded before the check, so control() also returns a name that was refused.
    controlName = control;
    if (control.trimmed().compare(kApplicationProgId, Qt::CaseInsensitive) != 0) {
        kind = Kind::Null;
        model.reset();
        fail(QStringLiteral("no automation server is registered for %1").arg(control));
        return false;
    }
    kind = Kind::Application;
    // Starts with an empty model. Handles made earlier keep their own pointer to the previous one
    // and do not see the new workbooks.
    model = QSharedPointer<AutomationModel>::create();
    return true;
}

QString AutomationObject::control() const
{
    return controlName;
}

// Tells only whether setControl was accepted; it does not turn true after Quit or when a workbook
// is closed.
bool AutomationObject::isNull() const
{
    return kind == Kind::Null;
}

// Makes a handle of another kind that inherits the whole address of this one; the caller then sets
// the part that differs. This object becomes the Qt parent, so a child that is not deleted earlier
// lives until its parent goes. Code that visits many cells should delete each handle when done.
AutomationObject *AutomationObject::child(Kind childKind)
{
    auto *object = new AutomationObject(childKind, model, this);
    object->controlName = controlName;
    object->workbookId = workbookId;
    object->sheetId = sheetId;
    object->row = row;
    object->column = column;
    return object;
}

// Failures are announced here, in the debug log and through the exception signal; the calling
// method still has to return its own empty or false result.
void AutomationObject::fail(const QString &description)
{
    qDebug().noquote() << "automation:" << description;
    emit exception(kCallFailed, kServerName, description, QString());
}

// Runs a method by name; of the arguments only the first is used. Success and failure both return
// an invalid QVariant, so a caller learns of a failure through the exception signal alone.
QVariant AutomationObject::dynamicCall(const char *function, const QVariant &var1, const QVariant &,
                                       const QVariant &, const QVariant &, const QVariant &, const QVariant &,
                                       const QVariant &, const QVariant &)
{
    const QString name = memberName(function);
    if (!model || model->quit) {
        fail(QStringLiteral("%1: the automation server is not running").arg(name));
        return QVariant();
    }

    switch (kind) {
    case Kind::Application:
        if (is(name, "SetVisible")) {
            model->visible = var1.toBool();
            return QVariant();
        }
        if (is(name, "Quit")) {
            // Open workbooks are dropped without saving. The model itself stays, so that existing
            // handles can see the quit flag and report an error.
            model->workbooks.clear();
            model->activeWorkbook = 0;
            model->quit = true;
            return QVariant();
        }
        break;
    case Kind::Workbooks:
        if (is(name, "Add")) {
            model->addWorkbook();
            return QVariant();
        }
        break;
    case Kind::Workbook: {
        WorkbookData *book = model->workbook(workbookId);
        if (!book) {
            fail(QStringLiteral("%1: the workbook is closed").arg(name));
            return QVariant();
        }
        // Save works only after a successful SaveAs has set fullName; before that it falls through
        // to the unknown call error at the end.
        if (is(name, "SaveAs") || (is(name, "Save") && !book->fullName.isEmpty())) {
            const QString target =
                is(name, "SaveAs") ? QDir::fromNativeSeparators(var1.toString()) : book->fullName;
            QString error;
            if (!writeXlsx(*book, target, &error)) {
                fail(error);
                return QVariant();
            }
            // Updated only once the file is in place, so after a failed SaveAs a later Save still
            // goes to the previous file.
            book->fullName = QFileInfo(target).absoluteFilePath();
            book->name = QFileInfo(target).fileName();
            return QVariant();
        }
        if (is(name, "Close")) {
            // Closing unsaved changes without a question, as with alerts off.
            model->closeWorkbook(workbookId);
            return QVariant();
        }
        break;
    }
    default:
        break;
    }
    fail(QStringLiteral("unknown call %1").arg(QString::fromLatin1(function)));
    return QVariant();
}

// Returns a new child handle, or null after reporting the failure. A case that cannot serve the
// request breaks out of the switch to reach the common error at the end.
AutomationObject *AutomationObject::querySubObject(const char *name, const QVariant &var1,
                                                   const QVariant &var2, const QVariant &, const QVariant &,
                                                   const QVariant &, const QVariant &, const QVariant &,
                                                   const QVariant &)
{
    const QString member = memberName(name);
    if (!model || model->quit) {
        fail(QStringLiteral("%1: the automation server is not running").arg(member));
        return nullptr;
    }

    switch (kind) {
    case Kind::Application:
        if (is(member, "WorkBooks"))
            return child(Kind::Workbooks);
        if (is(member, "ActiveWorkBook")) {
            if (model->activeWorkbook == 0)
                break;
            AutomationObject *book = child(Kind::Workbook);
            // Overrides the id copied from this handle. It is fixed now, so the handle stays with
            // this workbook even if another becomes active.
            book->workbookId = model->activeWorkbook;
            return book;
        }
        break;
    case Kind::Workbooks:
        if (is(member, "Item")) {
            // Items count from 1. A text that is not a number converts to 0, gives index -1 and is
            // refused, so items cannot be fetched by name.
            const int index = var1.toInt() - 1;
            if (index < 0 || index >= model->workbooks.size())
                break;
            AutomationObject *book = child(Kind::Workbook);
            book->workbookId = model->workbooks.at(index).id;
            return book;
        }
        break;
    case Kind::Workbook:
        if (!model->workbook(workbookId))
            break;
        if (is(member, "Sheets") || is(member, "Worksheets"))
            return child(Kind::Sheets);
        if (is(member, "ActiveSheet")) {
            AutomationObject *sheet = child(Kind::Sheet);
            // Resolved at the time of the call: the handle keeps pointing at this sheet after a
            // later Add makes another one active.
            sheet->sheetId = model->workbook(workbookId)->activeSheet;
            return sheet;
        }
        break;
    case Kind::Sheets:
        if (is(member, "Item") && model->sheetAt(workbookId, var1.toInt() - 1) != 0) {
            AutomationObject *sheet = child(Kind::Sheet);
            sheet->sheetId = model->sheetAt(workbookId, var1.toInt() - 1);
            return sheet;
        }
        if (is(member, "Add") && model->workbook(workbookId)) {
            AutomationObject *sheet = child(Kind::Sheet);
            // Arguments for a position are not used; addSheet decides where the sheet goes and
            // makes it active.
            sheet->sheetId = model->addSheet(workbookId);
            return sheet;
        }
        break;
    case Kind::Sheet:
        if (is(member, "Cells") && model->sheet(workbookId, sheetId)) {
            const int r = var1.toInt();
            const int c = var2.toInt();
            // Row and column start at 1. The check also protects the subtraction of 1 and the
            // narrowing to the library's column type in writeXlsx.
            if (r < 1 || r > kMaxRows || c < 1 || c > kMaxColumns)
                break;
            AutomationObject *cell = child(Kind::Cell);
            cell->row = r;
            cell->column = c;
            return cell;
        }
        break;
    case Kind::Cell:
        if (is(member, "Interior") && model->sheet(workbookId, sheetId))
            return child(Kind::Interior);
        break;
    default:
        break;
    }
    fail(QStringLiteral("no object %1").arg(QString::fromLatin1(name)));
    return nullptr;
}

// Changes one property in the model and returns whether it was known and accepted. Unlike in the
// two call methods, the name is compared as given, so a signature in parentheses is not stripped.
bool AutomationObject::setProperty(const char *name, const QVariant &value)
{
    const QString member = QString::fromLatin1(name);
    if (!model || model->quit) {
        fail(QStringLiteral("%1: the automation server is not running").arg(member));
        return false;
    }

    if (kind == Kind::Application) {
        if (is(member, "Visible")) {
            model->visible = value.toBool();
            return true;
        }
        if (is(member, "DisplayAlerts")) {
            model->displayAlerts = value.toBool();
            return true;
        }
    } else if (kind == Kind::Sheet) {
        if (SheetData *sheet = model->sheet(workbookId, sheetId); sheet && is(member, "Name")) {
            // The server refuses a name another sheet of the workbook has, in any case.
            for (const SheetData &other : model->workbook(workbookId)->sheets) {
                // Skipping the sheet itself allows it to be set to its present name or to a
                // different casing of it.
                if (other.id != sheetId && other.name.compare(value.toString(), Qt::CaseInsensitive) == 0) {
                    fail(QStringLiteral("a sheet named %1 exists already").arg(value.toString()));
                    return false;
                }
            }
            sheet->name = value.toString();
            return true;
        }
    } else if (kind == Kind::Cell || kind == Kind::Interior) {
        SheetData *sheet = model->sheet(workbookId, sheetId);
        if (!sheet) {
            fail(QStringLiteral("%1: the workbook is closed").arg(member));
            return false;
        }
        // Creates the cell if it has no entry, even when only a width or height is set. Such an
        // entry keeps its defaults, and writeCell puts nothing in the file for it.
        CellData &cell = sheet->cells[cellKey(row, column)];
        if (kind == Kind::Interior) {
            if (is(member, "Color")) {
                // An invalid QVariant removes the fill. Otherwise a QColor is taken directly and
                // other types are read as a COM colour number, so 255 means red.
                cell.filled = value.isValid();
                cell.fill = value.userType() == QMetaType::QColor ? value.value<QColor>().rgb()
                                                                  : fromComColor(value.toInt());
                return true;
            }
        } else if (is(member, "Value") || is(member, "Value2")) {
            QVariant stored = value;
            // A leading apostrophe marks text: the digits stay a string and the mark is not kept.
            if (value.userType() == QMetaType::QString && value.toString().startsWith(QLatin1Char('\'')))
                stored = value.toString().mid(1);
            // Kept with its variant type, since writeCell chooses between number, boolean and text
            // by it.
            cell.value = stored;
            return true;
        } else if (is(member, "HorizontalAlignment")) {
            cell.horizontal = value.toInt();
            return true;
        } else if (is(member, "VerticalAlignment")) {
            cell.vertical = value.toInt();
            return true;
        } else if (is(member, "NumberFormatLocal") || is(member, "NumberFormat")) {
            // "General" is stored as an empty string so that the cell still counts as unformatted;
            // property() turns it back into "General".
            cell.numberFormat = value.toString() == QLatin1String("General") ? QString() : value.toString();
            return true;
        } else if (is(member, "ColumnWidth")) {
            // Set through one cell but valid for its whole column, in character widths; RowHeight
            // likewise applies to the whole row, in points.
            sheet->columnWidths.insert(column, value.toDouble());
            return true;
        } else if (is(member, "RowHeight")) {
            sheet->rowHeights.insert(row, value.toDouble());
            return true;
        }
    }
    fail(QStringLiteral("cannot set property %1").arg(member));
    return false;
}

// Reads from the model without changing it. An unknown name or a vanished target gives an invalid
// QVariant and, unlike the other methods, raises no exception signal. The quit flag is not
// checked, so the application's own properties stay readable after Quit.
QVariant AutomationObject::property(const char *name) const
{
    const QString member = QString::fromLatin1(name);
    if (!model)
        return QVariant();

    switch (kind) {
    case Kind::Application:
        if (is(member, "Visible"))
            return model->visible;
        if (is(member, "DisplayAlerts"))
            return model->displayAlerts;
        if (is(member, "Name"))
            return kServerName;
        break;
    case Kind::Workbooks:
        if (is(member, "Count"))
            return model->workbooks.size();
        break;
    case Kind::Workbook:
        if (const WorkbookData *book = model->workbook(workbookId)) {
            if (is(member, "Name"))
                return book->name;
            // Before the first save there is no path, and the plain name such as "Book1" is
            // returned.
            if (is(member, "FullName"))
                return book->fullName.isEmpty() ? book->name : QDir::toNativeSeparators(book->fullName);
        }
        break;
    case Kind::Sheets:
        if (const WorkbookData *book = model->workbook(workbookId); book && is(member, "Count"))
            return book->sheets.size();
        break;
    case Kind::Sheet:
        if (const SheetData *sheet = model->sheet(workbookId, sheetId); sheet && is(member, "Name"))
            return sheet->name;
        break;
    case Kind::Cell:
    case Kind::Interior: {
        const SheetData *sheet = model->sheet(workbookId, sheetId);
        if (!sheet)
            break;
        // value() returns a default cell for one never written and adds no entry, so reading does
        // not make the sheet grow.
        const CellData cell = sheet->cells.value(cellKey(row, column));
        if (kind == Kind::Interior) {
            if (is(member, "Color"))
                return cell.filled ? toComColor(cell.fill) : 0xffffff;
            break;
        }
        if (is(member, "Value") || is(member, "Value2"))
            return cell.value;
        if (is(member, "HorizontalAlignment"))
            return cell.horizontal;
        if (is(member, "VerticalAlignment"))
            return cell.vertical;
        if (is(member, "NumberFormatLocal") || is(member, "NumberFormat"))
            return cell.numberFormat.isEmpty() ? QStringLiteral("General") : cell.numberFormat;
        if (is(member, "ColumnWidth"))
            return sheet->columnWidths.value(column, 8.43);
        if (is(member, "RowHeight"))
            return sheet->rowHeights.value(row, 15.0);
        break;
    }
    default:
        break;
    }
    return QVariant();
}
