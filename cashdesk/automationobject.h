#ifndef AUTOMATIONOBJECT_H
#define AUTOMATIONOBJECT_H

// Stand-in for the spreadsheet automation server where ActiveQt is not available. It offers the
// call surface the export uses (setControl, dynamicCall, querySubObject, setProperty, property) and
// answers to "Excel.Application": the workbook lives in memory (values, fills, alignments, number
// formats, column widths, row heights) and SaveAs writes a real .xlsx file.

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

struct AutomationModel;

class AutomationObject : public QObject
{
    Q_OBJECT
public:
    explicit AutomationObject(QObject *parent = nullptr);
    explicit AutomationObject(const QString &control, QObject *parent = nullptr);
    ~AutomationObject() override;

    // Starts the named server; only "Excel.Application" is known. False leaves the object null.
    bool setControl(const QString &control);
    QString control() const;
    bool isNull() const;

    // function is a name with an optional signature ("Add", "SaveAs(const QString&)").
    // Unknown calls emit exception() and return an invalid variant.
    QVariant dynamicCall(const char *function, const QVariant &var1 = QVariant(),
                         const QVariant &var2 = QVariant(), const QVariant &var3 = QVariant(),
                         const QVariant &var4 = QVariant(), const QVariant &var5 = QVariant(),
                         const QVariant &var6 = QVariant(), const QVariant &var7 = QVariant(),
                         const QVariant &var8 = QVariant());
    // The returned object is a child of this one; nullptr (and exception()) when there is no such object.
    AutomationObject *querySubObject(const char *name, const QVariant &var1 = QVariant(),
                                     const QVariant &var2 = QVariant(), const QVariant &var3 = QVariant(),
                                     const QVariant &var4 = QVariant(), const QVariant &var5 = QVariant(),
                                     const QVariant &var6 = QVariant(), const QVariant &var7 = QVariant(),
                                     const QVariant &var8 = QVariant());

    // Automation properties, not QObject ones: these hide QObject's so that code written for
    // the real server reaches the workbook model.
    bool setProperty(const char *name, const QVariant &value);
    QVariant property(const char *name) const;

signals:
    // Same shape as the real automation object's signal: a call failed.
    void exception(int code, const QString &source, const QString &desc, const QString &help);

private:
    enum class Kind
    {
        Null,
        Application,
        Workbooks,
        Workbook,
        Sheets,
        Sheet,
        Cell,
        Interior
    };

    AutomationObject(Kind kind, QSharedPointer<AutomationModel> model, QObject *parent);
    AutomationObject *child(Kind kind);
    void fail(const QString &description);

    Kind kind = Kind::Null;
    QSharedPointer<AutomationModel> model;
    QString controlName;
    int workbookId = 0; // Workbook, Sheets, Sheet, Cell, Interior
    int sheetId = 0;    // Sheet, Cell, Interior
    int row = 0;        // Cell, Interior (1-based)
    int column = 0;     // Cell, Interior (1-based)
};

#endif // AUTOMATIONOBJECT_H
