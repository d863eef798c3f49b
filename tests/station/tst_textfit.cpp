// Every window and dialog of the station, filled with the widest contents it can get, must show
// each of its texts whole: no label, button, field, combo box entry, table cell or header section
// may be narrower or lower than its text under the CJK font the station is run with.

#include "accounts.h"
#include "databasehelper.h"
#include "dialogabout.h"
#include "dialogcardinfo.h"
#include "dialogsetpassword.h"
#include "imageresources.h"
#include "inputdialog.h"
#include "installation.h"
#include "login.h"
#include "mainwindow.h"
#include "mymessagebox.h"
#include "operationrecord.h"
#include "portentry.h"
#include "recorddatabase.h"
#include "recorddialog.h"
#include "recordstore.h"
#ifdef HAVE_READER_PANEL
#include "readerpanel.h"
#include "readersimulator.h"
#endif
#include "stationpaths.h"
#include "textfit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QRawFont>
#include <QSettings>
#include <QSpinBox>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStyleOption>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QToolButton>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

// The record browser's store, over the database the walk fills with its widest records.
static std::unique_ptr<RecordStore> browserStore;

namespace {

// Mixes Chinese with Latin letters, so that in initTestCase the layout of this one string yields
// glyph runs for whichever fonts serve the two scripts. It must keep at least one Chinese
// character, or the font check there would have nothing to find.
const QString kCjkSample = QStringLiteral("导出记录到EXCEL");
// The narrowest screen a counter PC is expected to have: no window may be wider.
constexpr int kNarrowestScreen = 1280;
// QLineEdit keeps this much room between its frame and the text, on either side.
constexpr int kLineEditTextMargin = 2;

// ---- worst-case contents ------------------------------------------------------------------------

// count times the widest character of alphabet in font.
QString widest(const QString &alphabet, int count, const QFont &font = QApplication::font())
{
    // alphabet must not be empty, since its first character is the starting candidate. The
    // comparison is strict, so on a tie the earlier character wins: in a font whose digits are
    // equally wide, digits(6) gives "000000". The measure holds for the font passed in, by default
    // the application's, not for a widget with a font of its own.
    const QFontMetrics metrics(font);
    QChar wide = alphabet.at(0);
    for (const QChar c : alphabet) {
        if (metrics.horizontalAdvance(c) > metrics.horizontalAdvance(wide))
            wide = c;
    }
    return QString(count, wide);
}

QString digits(int count)
{
    return widest(QStringLiteral("0123456789"), count);
}

QString hexDigits(int count)
{
    // Both letter cases are offered, so the sample is as wide as the number can be in either
    // spelling.
    return widest(QStringLiteral("0123456789abcdefABCDEF"), count);
}

// A holder name fills 16 GBK bytes: eight Chinese characters or sixteen single-byte ones.
QString holderNames(int which)
{
    // Index 0 is the Chinese name, which brings in the fallback font and its height; any other
    // index gives the Latin one, a single letter sixteen times. Callers use 0 and 1 to cover both.
    return which == 0 ? QStringLiteral("欧阳诸葛司马上官")
                      : widest(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 16);
}

QString cardTime()
{
    // The result has the shape of a date but is not one: with "8" as the widest digit it reads
    // "8888/88/88 88:88". It suits fields that show it as text, not code that has to parse it.
    const QString d = digits(1);
    return QStringLiteral("%1/%2/%3 %4:%5")
        .arg(d.repeated(4), d.repeated(2), d.repeated(2), d.repeated(2), d.repeated(2));
}

// 4294967295 hundredths, that is 42949672.95. It is held in 64 signed bits so that widestRecord
// can negate it and get -4294967295; as a quint32 the negation would wrap round to 1.
const qint64 kLargestBalance = std::numeric_limits<quint32>::max(); // hundredths

// ---- the fit check ------------------------------------------------------------------------------

// Where a widget sits, for the failure message: its window's class, then the object names down to it.
QString widgetPath(const QWidget *widget)
{
    // Climbs from the widget to its window and prepends names, so the path reads from the outside
    // in. Containers without a name, or with one of Qt's internal "qt_" names, are left out:
    // lineEdit_name inside unnamed containers of a MainWindow gives "MainWindow/lineEdit_name".
    QStringList names;
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (w->isWindow()) {
            names.prepend(QString::fromLatin1(w->metaObject()->className()));
            break;
        }
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            names.prepend(w->objectName());
    }
    // The widget itself must stay recognizable, so where the loop skipped its name the class name
    // ends the path, as in "RecordDialog/tabWidget/QHeaderView".
    if (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_")))
        names << QString::fromLatin1(widget->metaObject()->className());
    return names.join(QLatin1Char('/'));
}

// The size of text as the widgets lay it out: fallback fonts included, so a line holding Chinese
// characters is as high as the CJK font's line.
QSize textSize(const QFontMetrics &metrics, const QString &text, int flags = 0)
{
    // With TextShowMnemonic an ampersand that marks a shortcut takes no width, as on the screen.
    // TextSingleLine is left out on purpose of the measure: a line break in the text starts a new
    // line and adds to the height.
    return metrics.size(flags | Qt::TextShowMnemonic, text);
}

// Compares, text by text, the size a widget's text needs with the room the widget gives it. walk()
// picks the check by widget class, each check works out the two sizes, and judge() compares and
// records them. Results add up over the life of the object, so a fresh one is used for each
// window, and the window must be shown and laid out before the walk.
class FitCheck
{
public:
    QStringList offenders;
    // Counts comparisons, not failures, so that a scene in which no text was found fails instead
    // of passing with an empty list of offenders.
    int checked = 0;

    void walk(QWidget *window)
    {
        // The search goes through the whole tree, so parts of compound widgets are found as well:
        // the line edit inside a spin box or an editable combo box gets its own check, although
        // walk() has no branch for spin boxes.
        const QList<QWidget *> widgets = window->findChildren<QWidget *>();
        for (QWidget *widget : widgets) {
            // Widgets on a tab that is not in front are not visible and are passed over, which is
            // why cashDesk chooses its tab first. The window comparison leaves out children that
            // live in another top-level window, such as the popup list of a combo box.
            if (!widget->isVisible() || widget->window() != window)
                continue;
            if (auto *label = qobject_cast<QLabel *>(widget))
                checkLabel(label);
            else if (auto *button = qobject_cast<QAbstractButton *>(widget))
                checkButton(button);
            else if (auto *edit = qobject_cast<QLineEdit *>(widget))
                checkLineEdit(edit);
            else if (auto *combo = qobject_cast<QComboBox *>(widget))
                checkComboBox(combo);
            else if (auto *header = qobject_cast<QHeaderView *>(widget))
                checkHeader(header);
            else if (auto *table = qobject_cast<QTableView *>(widget))
                checkTable(table);
            else if (auto *list = qobject_cast<QListView *>(widget))
                checkList(list);
        }
    }

private:
    void judge(const QWidget *widget, const QString &what, const QString &text, QSize need, QSize have)
    {
        ++checked;
        // An exact fit passes, and one dimension too small is enough to fail: a need of 120x17 in
        // a room of 118x20 is reported for its width alone.
        if (need.width() <= have.width() && need.height() <= have.height())
            return;
        offenders << QStringLiteral("%1%2 \"%3\": needs %4x%5, has %6x%7")
                         .arg(widgetPath(widget), what, text)
                         .arg(need.width())
                         .arg(need.height())
                         .arg(have.width())
                         .arg(have.height());
    }

    void checkLabel(QLabel *label)
    {
        QString text = label->text();
        if (text.isEmpty())
            return;
        // Markup would be measured as if its tags were letters, so "<b>Total</b>" is reduced to
        // "Total" first. For AutoText the same Qt test decides that the label uses to choose
        // between plain and rich text. What remains is measured in the label's own font.
        if (label->textFormat() == Qt::RichText ||
            (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text)))
            text = QTextDocumentFragment::fromHtml(text).toPlainText();
        const QFontMetrics metrics(label->font());
        // contentsRect() already leaves out the frame and the contents margins; margin() is a
        // separate setting of QLabel and comes off on all four sides. A frameless label with 100
        // px of contents width and a margin of 2 leaves 96 px.
        QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                    -label->margin());
        // A negative indent is QLabel's default and means that the label chooses it: half the
        // width of an "x" when it has a frame, otherwise nothing. The same rule is applied here so
        // that framed labels are not credited with room they do not have.
        int indent = label->indent();
        if (indent < 0)
            indent = label->frameWidth() > 0 ? metrics.horizontalAdvance(QLatin1Char('x')) / 2 : 0;
        room.setWidth(room.width() - indent);
        // Measured left-aligned: centring only moves the text, but would round its size up.
        const int flags = label->wordWrap() ? Qt::TextWordWrap : 0;
        // Wrapped text is given the real width and practically unlimited height, so a label that
        // is too small shows up by its height: three lines of 20 px need 60 px whatever the label
        // has. A single word longer than the line still shows up by its width. Unwrapped text is
        // measured as it stands.
        const QSize need = label->wordWrap()
                               ? metrics.boundingRect(QRect(0, 0, room.width(), 1 << 20), flags, text).size()
                               : textSize(metrics, text, flags);
        judge(label, QString(), text, need, room.size());
    }

    void checkButton(QAbstractButton *button)
    {
        const QString text = button->text();
        if (text.isEmpty())
            return;
        const QFontMetrics metrics(button->font());
        QSize need = textSize(metrics, text);
        // An icon stands beside the text, so its width and a gap of 4 px are added: 80 px of text
        // with a 16 px icon need 100 px.
        if (!button->icon().isNull())
            need.rwidth() += button->iconSize().width() + 4;

        if (qobject_cast<QToolButton *>(button)) {
            // Its text sits under or beside the icon; the button's own hint is the room it needs.
            judge(button, QString(), text, button->sizeHint(), button->size());
            return;
        }
        // The style works out the contents from this option and not from the button. initFrom()
        // fills in what any widget has, such as rectangle, state and font metrics; text, icon and
        // button features have to be added by hand.
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = text;
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        // The default for push buttons, and also for any other button class that none of the
        // branches below recognizes.
        QStyle::SubElement contents = QStyle::SE_PushButtonContents;
        if (auto *push = qobject_cast<QPushButton *>(button)) {
            if (push->isFlat())
                option.features |= QStyleOptionButton::Flat;
            // A style may reserve a border around default and auto-default buttons, which takes
            // room from the text. Without these flags the room could come out larger than what the
            // button really offers.
            if (push->isDefault())
                option.features |= QStyleOptionButton::DefaultButton;
            if (push->autoDefault())
                option.features |= QStyleOptionButton::AutoDefaultButton;
        } else if (qobject_cast<QCheckBox *>(button)) {
            // This rectangle leaves out the box and its spacing, so the text is compared with the
            // space next to the box. The radio button branch does the same for its circle.
            contents = QStyle::SE_CheckBoxContents;
        } else if (qobject_cast<QRadioButton *>(button)) {
            contents = QStyle::SE_RadioButtonContents;
        }
        const QRect room = button->style()->subElementRect(contents, &option, button);
        judge(button, QString(), text, need, room.size());
    }

    // Where a line edit draws its text: inside the frame and the text margins, less the room
    // it keeps on either side and a pixel for the cursor after the last character.
    static QSize lineEditRoom(QLineEdit *edit)
    {
        const QStyleOptionFrame option = lineEditFrameOption(edit);
        QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        room = room.marginsRemoved(edit->textMargins());
        // Twice 2 px and the cursor's pixel make 5, so contents 100 px wide leave 95 px for text.
        // checkComboBox uses this same room for editable combo boxes, so a change here affects
        // both.
        room.setWidth(room.width() - 2 * kLineEditTextMargin - 1);
        return room.size();
    }

    // A line edit centres the line of its own font and lets the glyphs of a fallback font reach
    // beyond it; they are cut only where their ink leaves the field.
    static QSize lineEditNeed(QLineEdit *edit, const QString &text)
    {
        const QFontMetrics metrics(edit->font());
        // The width is the full advance of the text on one line, and an ampersand counts because a
        // line edit draws it. The height is the larger of the font's own line and the ink: with a
        // 15 px line and Chinese ink 14 px high the need is 15, even if the fallback font's line
        // would be 20.
        return QSize(metrics.size(Qt::TextSingleLine, text).width(),
                     qMax(metrics.height(), metrics.tightBoundingRect(text).height()));
    }

    void checkLineEdit(QLineEdit *edit)
    {
        // displayText() is what is drawn, so a password field is measured by its mask characters
        // and not by the password. An empty field shows its placeholder, which then has to fit
        // instead.
        QString text = edit->displayText();
        if (text.isEmpty())
            text = edit->placeholderText();
        if (text.isEmpty())
            return;
        judge(edit, QString(), text, lineEditNeed(edit, text), lineEditRoom(edit));
    }

    void checkComboBox(QComboBox *combo)
    {
        const QFontMetrics metrics(combo->font());
        // An editable combo box shows its text in an inner line edit, so each entry is held
        // against that field's room and need. Otherwise the style draws the text itself, and the
        // room comes from the style's edit field rectangle.
        QLineEdit *field = combo->isEditable() ? combo->lineEdit() : nullptr;
        QSize room;
        if (field) {
            room = lineEditRoom(field);
        } else {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            option.editable = false;
            option.frame = combo->hasFrame();
            option.subControls = QStyle::SC_All;
            // The style draws the current text one pixel in from either side of the edit field, so
            // two pixels of width are not available to it.
            room = combo->style()
                       ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)
                       .adjusted(1, 0, -1, 0)
                       .size();
        }
        // Any entry can be the one shown.
        for (int i = 0; i < combo->count(); ++i) {
            const QString text = combo->itemText(i);
            const QSize need = field ? lineEditNeed(field, text) : metrics.size(Qt::TextSingleLine, text);
            judge(combo, QStringLiteral("[%1]").arg(i), text, need, room);
        }
    }

    void checkHeader(QHeaderView *header)
    {
        QAbstractItemModel *model = header->model();
        if (!model)
            return;
        for (int section = 0; section < header->count(); ++section) {
            if (header->isSectionHidden(section))
                continue;
            QStyleOptionHeader option;
            option.initFrom(header);
            option.section = section;
            option.orientation = header->orientation();
            option.text = model->headerData(section, header->orientation()).toString();
            option.fontMetrics = QFontMetrics(header->font());
            // Room for the sort arrow is demanded of every visible section and not just the sorted
            // one, since sorting by another column moves the arrow there.
            if (header->isSortIndicatorShown())
                option.sortIndicator = QStyleOptionHeader::SortDown;
            // The empty size leaves it to the style to work out the need from the option: text,
            // margins and the arrow, if set.
            const QSize need =
                header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header);
            // sectionSize() runs along the header: it is the width of a section in a horizontal
            // header and the height of one in a vertical header. The other dimension is the
            // thickness of the whole header.
            const QSize have = header->orientation() == Qt::Horizontal
                                   ? QSize(header->sectionSize(section), header->height())
                                   : QSize(header->width(), header->sectionSize(section));
            judge(header, QStringLiteral("[%1]").arg(section), option.text, need, have);
        }
    }

    void checkTable(QTableView *table)
    {
        QAbstractItemModel *model = table->model();
        if (!model)
            return;
        // The grid line is drawn inside the cell's column width and row height, so a hint of 79x21
        // needs a cell of 80x22 while the grid is shown.
        const int grid = table->showGrid() ? 1 : 0;
        // Goes by the model and not by what is scrolled into view, so rows below the visible part
        // are judged too.
        for (int row = 0; row < model->rowCount(); ++row) {
            if (table->isRowHidden(row))
                continue;
            for (int column = 0; column < model->columnCount(); ++column) {
                if (table->isColumnHidden(column))
                    continue;
                const QModelIndex index = model->index(row, column);
                // The delegate's own measure: text, its margins and the CJK line height.
                const QSize need = table->sizeHintForIndex(index) + QSize(grid, grid);
                judge(table, QStringLiteral("[%1,%2]").arg(row).arg(column), index.data().toString(), need,
                      QSize(table->columnWidth(column), table->rowHeight(row)));
            }
        }
    }

    void checkList(QListView *list)
    {
        QAbstractItemModel *model = list->model();
        if (!model)
            return;
        for (int row = 0; row < model->rowCount(); ++row) {
            if (list->isRowHidden(row))
                continue;
            const QModelIndex index = model->index(row, list->modelColumn());
            // The width is held against the viewport, because an entry wider than that could be
            // read only by scrolling; the height is that of the entry's own rectangle.
            judge(list, QStringLiteral("[%1]").arg(row), index.data().toString(),
                  list->sizeHintForIndex(index),
                  QSize(list->viewport()->width(), list->visualRect(index).height()));
        }
    }
};

// ---- the scenes ---------------------------------------------------------------------------------

template <class W> W *child(QWidget *window, const char *name)
{
    // Gives null after the warning if the window has no such widget of type W. setEdit() passes
    // over a missing field, but cashDesk() and several scenes use the result directly, so a widget
    // renamed in a form must be renamed here as well.
    W *widget = window->findChild<W *>(QLatin1String(name));
    if (!widget)
        qWarning("no %s in %s", name, window->metaObject()->className());
    return widget;
}

void setEdit(QWidget *window, const char *name, const QString &text)
{
    // setText() cuts the text to the field's maximum length, so a longer sample shows as the
    // longest text the field can hold. It does not consult a validator, so samples that could not
    // be typed in are accepted.
    if (auto *edit = child<QLineEdit>(window, name))
        edit->setText(text);
}

void fillCardForm(QWidget *window, const QString &name)
{
    setEdit(window, "lineEdit_phyId", hexDigits(8));
    setEdit(window, "lineEdit_cardID", hexDigits(16));
    setEdit(window, "lineEdit_paswd", digits(6));
    setEdit(window, "lineEdit_cur_money", formatAmount(kLargestBalance));
    setEdit(window, "lineEdit_name", name);
    setEdit(window, "lineEdit_phone", digits(12));
    setEdit(window, "lineEdit_identyNum", digits(22));
    setEdit(window, "lineEdit_last_chargerTime", cardTime());
    setEdit(window, "lineEdit_chargerNum", digits(12));
    setEdit(window, "lineEdit_cardStatus", QStringLiteral("冻结"));
}

std::unique_ptr<QWidget> mainWindow(int account)
{
    // loginAccount is shared by the whole program and keeps its value after the scene. It is set
    // before the window is built, so that the constructor already finds the right account.
    loginAccount = account;
    return std::make_unique<MainWindow>();
}

// The cash desk on tab, its status lines, filters and totals at their longest.
std::unique_ptr<QWidget> cashDesk(int account, int tab)
{
    loginAccount = account;
    auto dialog = std::make_unique<RecordDialog>(browserStore.get());
    // Waits with a running event loop for up to ten seconds. A result that came in later could
    // overwrite the texts set below, and the walk would then measure shorter ones.
    if (!QTest::qWaitFor([&] { return !dialog->isBusy(); }, 10000))
        qWarning("the cash desk's figures did not come");
    // The tab has to be in front, because the walk passes over widgets that are not visible.
    child<QTabWidget>(dialog.get(), "tabWidget")->setCurrentIndex(tab);
    child<QLabel>(dialog.get(), "label_status")->setText(QStringLiteral("正在生成日结单"));
    child<QLabel>(dialog.get(), "label_result")
        ->setText(QStringLiteral("搜索到了%1条记录(%2)")
                      .arg(RecordDialog::kMaxListed)
                      .arg(std::numeric_limits<int>::max()));
    child<QLabel>(dialog.get(), "label_capped")
        ->setText(QStringLiteral("仅显示最新%1条，共%2条")
                      .arg(RecordDialog::kMaxListed)
                      .arg(std::numeric_limits<int>::max()));
    child<QLabel>(dialog.get(), "label_pending")
        ->setText(QStringLiteral("恢复为新卡未完成，请将卡片放回读卡器后重试."));
    setEdit(dialog.get(), "lineEdit", hexDigits(16));
    setEdit(dialog.get(), "lineEdit_note", QStringLiteral("卡上余额与记录不符，已与持卡人核对后作废"));
    auto *operation = child<QComboBox>(dialog.get(), "comboBox_operation");
    operation->setCurrentIndex(operation->count() - 1);
    return std::unique_ptr<QWidget>(std::move(dialog));
}

using SceneBuilder = std::function<std::unique_ptr<QWidget>()>;

// Building is put off until build is called, so listing the scenes creates no widgets and needs no
// open store.
struct Scene
{
    QString name;
    SceneBuilder build;
};

std::vector<Scene> scenes()
{
    // The list is made anew for the data table and for each test row, and a row refers to its
    // scene by position. Order and number must therefore come out the same on every call.
    std::vector<Scene> list;
    list.push_back({QStringLiteral("login"), [] {
                        auto login = std::make_unique<Login>();
                        setEdit(login.get(), "lineEdit_username", QStringLiteral("guest"));
                        setEdit(login.get(), "lineEdit_paswd", digits(12));
                        return std::unique_ptr<QWidget>(std::move(login));
                    }});
    list.push_back({QStringLiteral("main window, port panel"), [] {
                        auto window = mainWindow(AccountRoot);
                        auto *port = child<QComboBox>(window.get(), "comboBox_port");
                        port->addItem(QStringLiteral("ttyUSB0 CP2102 USB to UART Bridge Controller"));
                        port->addItem(QStringLiteral("COM12 Silicon Labs CP210x USB to UART Bridge"));
                        // The simulator's link as ./run leaves it preselected.
                        port->addItem(QStringLiteral("/home/operator/cardstation/build/bin/reader-port"));
                        // PC/SC names carry the interface, a serial number and slot numbers.
                        addPcscReaderEntry(port,
                                           QStringLiteral("Contactless Desk Reader With A Long Model Name "
                                                          "[Contactless Desk Reader Interface] "
                                                          "(012345678901234567890123) 00 00"));
                        return window;
                    }});
    for (int name = 0; name < 2; ++name) {
        // name is captured by value, because the builder runs after the loop has ended.
        list.push_back({QStringLiteral("main window, wallet card, name %1").arg(name), [name] {
                            auto window = mainWindow(AccountRoot);
                            // The form is filled after the change of mode, so that nothing the
                            // change does to the fields can replace the samples. The cast relies
                            // on mainWindow() always returning a MainWindow.
                            static_cast<MainWindow *>(window.get())->enterIssuingMode();
                            fillCardForm(window.get(), holderNames(name));
                            setEdit(window.get(), "lineEdit_operator", hexDigits(10));
                            return window;
                        }});
    }
    list.push_back({QStringLiteral("main window, manager card"), [] {
                        auto window = mainWindow(AccountAdmin);
                        static_cast<MainWindow *>(window.get())->enterIssuingMode();
                        child<QRadioButton>(window.get(), "radioButton_manager")->setChecked(true);
                        fillCardForm(window.get(), holderNames(0));
                        return window;
                    }});
    list.push_back({QStringLiteral("record browser"), [] { return cashDesk(AccountAdmin, 0); }});
    // Root sees the resolving controls; the chosen operation and the longest station in the filters.
    list.push_back({QStringLiteral("cash desk, root"), [] { return cashDesk(AccountRoot, 0); }});
    list.push_back({QStringLiteral("unresolved writes, root"), [] { return cashDesk(AccountRoot, 1); }});
    list.push_back({QStringLiteral("unresolved writes, guest"), [] { return cashDesk(AccountGuest, 1); }});
    const QStringList messages = {
        QStringLiteral("用户名或密码错误，请重输或联系管理员"),
        QStringLiteral("密码保存失败，请检查配置文件是否可写."),
        QStringLiteral("导出失败：cannot write in /home/operator/records/2026: Permission denied"),
    };
    const QList<QPair<int, QString>> kinds = {{MessageOk, QStringLiteral("ok")},
                                              {MessageOkCancel, QStringLiteral("ok/cancel")},
                                              {MessageOpenFile, QStringLiteral("open file")}};
    // Each kind of box is combined with each text, three by three, giving nine scenes; kind and
    // text are copied into the builder.
    for (const auto &kind : kinds) {
        for (int m = 0; m < messages.size(); ++m) {
            const QString text = messages.at(m);
            const int k = kind.first;
            list.push_back({QStringLiteral("message box, %1, text %2").arg(kind.second).arg(m), [text, k] {
                                auto box = std::make_unique<MyMessageBox>();
                                box->setText(text);
                                box->setKind(k);
                                return std::unique_ptr<QWidget>(std::move(box));
                            }});
        }
    }
    for (int kind : {InputRecharge, InputDeduct, InputChargingFee, InputPassword}) {
        list.push_back({QStringLiteral("input dialog, kind %1").arg(kind), [kind] {
                            auto dialog = std::make_unique<InputDialog>();
                            dialog->setKind(kind);
                            setEdit(dialog.get(), "lineEdit_money", digits(6));
                            return std::unique_ptr<QWidget>(std::move(dialog));
                        }});
    }
    list.push_back({QStringLiteral("card settings"), [] {
                        // A seed key holds up to 16 bytes of text.
                        return std::unique_ptr<QWidget>(std::make_unique<DialogCardInfo>(
                            nullptr, widest(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 16), 255));
                    }});
    list.push_back(
        {QStringLiteral("about"), [] { return std::unique_ptr<QWidget>(std::make_unique<DialogAbout>()); }});
    list.push_back({QStringLiteral("login password"), [] {
                        auto dialog = std::make_unique<DialogSetPassword>();
                        // No limit on its length: a strong password of twelve characters.
                        setEdit(dialog.get(), "lineEdit", digits(12));
                        return std::unique_ptr<QWidget>(std::move(dialog));
                    }});
#ifdef HAVE_READER_PANEL
    list.push_back({QStringLiteral("reader panel"), [] {
                        auto *simulator = new ReaderSimulator;
                        auto panel = std::make_unique<ReaderPanel>(
                            simulator, QStringLiteral("/home/operator/cardstation/build/bin/reader-port"), 6);
                        // From here the panel owns the simulator and destroys it along with
                        // itself; the scene returns nothing but the panel.
                        simulator->setParent(panel.get());
                        simulator->placeCard(QByteArray::fromHex("DDDDDDDD"));
                        simulator->placeCard(QByteArray::fromHex("8D8D8D8D"));
                        for (QSpinBox *spin : panel->findChildren<QSpinBox *>())
                            spin->setValue(spin->maximum());
                        return std::unique_ptr<QWidget>(std::move(panel));
                    }});
#endif
    return list;
}

OperationRecord widestRecord(const QString &name, quint8 optType)
{
    OperationRecord record;
    record.phyId = hexDigits(8);
    record.cardId = hexDigits(16);
    record.userName = name;
    record.CardType = 0x7F; // "未知卡"
    record.money = std::numeric_limits<quint32>::max();
    record.CreateTime = cardTime();
    record.phone = digits(12);
    record.idNum = digits(22);
    record.optType = optType;
    // The negative value is one character longer than the positive: "-4294967295" has eleven.
    record.pararm = QString::number(-kLargestBalance);
    record.optTime = cardTime();
    // Today, so the cash desk's first listing shows it, at the longest counter a business names.
    record.optStamp = QDateTime::currentSecsSinceEpoch();
    record.station = QStringLiteral("东区充电站一号收费柜台");
    record.account = QStringLiteral("admin");
    return record;
}

} // namespace

// initTestCase() fills a database in a temporary folder once, and the rows of textsFit() then
// build their windows on it one after another, so a scene must not rely on the records being
// fresh. cleanupTestCase() undoes the process-wide settings after the last row.
class TestTextFit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void textsFit_data();
    void textsFit();

private:
    QTemporaryDir workDir;
    QString previousDir;
};

void quietDebug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Drops debug lines alone; warnings, such as those of child(), and the font report of
    // initTestCase() still reach stderr.
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

void TestTextFit::initTestCase()
{
    initImageResources();
    qInstallMessageHandler(quietDebug); // the station's step-by-step lines would bury the offenders

    // Without the CJK font every Chinese text would be measured in some other fallback font and
    // the walk would prove nothing about the station as it is run.
    const QStringList families = QFontDatabase().families();
    // The match is by prefix because the family comes in regional variants such as "Noto Sans CJK
    // SC". That it is installed does not mean it is used, hence the layout below, which shows the
    // font Qt really picks.
    const bool haveNoto = std::any_of(families.cbegin(), families.cend(), [](const QString &family) {
        return family.startsWith(QLatin1String("Noto Sans CJK"));
    });
    if (!haveNoto)
        QFAIL("fonts-noto-cjk is not installed (no \"Noto Sans CJK\" font family); install it as "
              "tools/setup.sh does");
    QTextLayout layout(kCjkSample, QApplication::font());
    layout.beginLayout();
    // Glyph runs exist only for text placed in a line, so one line is made although its width does
    // not matter.
    layout.createLine();
    layout.endLayout();
    QStringList used;
    for (const QGlyphRun &run : layout.glyphRuns())
        used << run.rawFont().familyName();
    QVERIFY2(
        std::any_of(used.cbegin(), used.cend(),
                    [](const QString &family) { return family.startsWith(QLatin1String("Noto Sans CJK")); }),
        qPrintable(
            QStringLiteral("Chinese text is drawn with %1, not with fonts-noto-cjk").arg(used.join(", "))));
    qInfo("application font %s, %d px; \"%s\" is %d px wide",
          qPrintable(QFontInfo(QApplication::font()).family()), QFontInfo(QApplication::font()).pixelSize(),
          qPrintable(kCjkSample), QFontMetrics(QApplication::font()).horizontalAdvance(kCjkSample));

    // Kept before the change below, so that cleanupTestCase() can bring the process back out of
    // the temporary folder before that is deleted.
    previousDir = QDir::currentPath();
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
    StationPaths::setActive(StationPaths::inPlace(workDir.path()));
    Installation::setPathOverride(workDir.filePath(QStringLiteral("installation.ini")));
    {
        // The relative name leads into the temporary folder because the current directory was
        // changed first. The block ends the life of the QSettings object, which writes the file
        // before anything that follows can read it.
        QSettings ini(QStringLiteral("userconfig.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("operator_key"), QStringLiteral("text-fit-seed"));
        ini.setValue(QStringLiteral("operator_id"), hexDigits(10));
    }
    // The folder has to be set before the first call of instance(), which the next line makes.
    DatabaseHelper::setFolderOverride(workDir.filePath(QStringLiteral("db")));
    DatabaseHelper *store = DatabaseHelper::instance();
    QVERIFY(store->isOpen());
    // Both holder names and every operation name, then the largest ids a record can have.
    for (quint8 optType = 0; optType <= ChangeChargingFee; ++optType) {
        // The outer loop runs from 0 up to ChangeChargingFee, with two rows for each value. An
        // operation numbered above it would be missing from the walk until the bound is moved.
        for (int name = 0; name < 2; ++name)
            QVERIFY(store->insertRecord(widestRecord(holderNames(name), optType)));
    }
    // Unresolved writes at their widest, with the longest reason the station gives.
    for (int name = 0; name < 2; ++name) {
        JournalEntry entry;
        entry.record = widestRecord(holderNames(name), Recharge);
        if (name > 0)
            entry.record.phyId = hexDigits(7) + QStringLiteral("0"); // one entry per card
        entry.started = QDateTime::currentDateTimeUtc();
        entry.before = QByteArray(56, '\x01');
        entry.after = QByteArray(56, '\x02');
        qint64 id = -1;
        // The entry is opened first, because marking it unresolved needs the id handed back here.
        QVERIFY(store->database()->openEntry(entry, &id) == RecordDatabase::OpenEntryResult::Opened);
        QVERIFY(store->database()->markUnresolved(id, QStringLiteral("扇区255无法用派生密钥或出厂密钥认证")));
    }
    QSqlQuery query(QSqlDatabase::database());
    // Ids that large take years of rows; the program never changes a row, so its guard goes first.
    QVERIFY(query.exec(QStringLiteral(R"(drop trigger "RecordKeepsValues")")));
    // The shift is 2147483547, so id 1 becomes 2147483548. Ids up to 100 stay within 32 signed
    // bits, which limits how many rows may be inserted above.
    QVERIFY(query.exec(
        QStringLiteral("UPDATE Record SET id = id + %1").arg(std::numeric_limits<qint32>::max() - 100)));
    StoreConfig config;
    config.sqliteFile = store->filePath();
    // Created last, when the rows, the journal entries and the large ids are already in the file
    // it opens.
    browserStore = std::make_unique<RecordStore>(config);
}

void TestTextFit::cleanupTestCase()
{
    // This store is a static object and would otherwise outlive the application object. It goes
    // before the helper that wrote the same file is released, and both go before the temporary
    // folder is removed.
    browserStore.reset();
    DatabaseHelper::releaseInstance();
    DatabaseHelper::setFolderOverride(QString());
    Installation::setPathOverride(QString());
    StationPaths::clearActive();
    QDir::setCurrent(previousDir);
}

void TestTextFit::textsFit_data()
{
    QTest::addColumn<int>("scene");
    // Runs after initTestCase(), but builds no window: the table needs just the names for the rows
    // and the positions for textsFit().
    const std::vector<Scene> all = scenes();
    for (int i = 0; i < int(all.size()); ++i)
        QTest::newRow(qPrintable(all[size_t(i)].name)) << i;
}

void TestTextFit::textsFit()
{
    QFETCH(int, scene);
    const std::unique_ptr<QWidget> window = scenes().at(size_t(scene)).build();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Handles the layout requests and repaints still queued after the window appeared, so that the
    // sizes measured are the final ones.
    QApplication::processEvents();
    QVERIFY2(window->width() <= kNarrowestScreen,
             qPrintable(QStringLiteral("%1 px wide, wider than a screen of %2 px")
                            .arg(window->width())
                            .arg(kNarrowestScreen)));

    FitCheck check;
    check.walk(window.get());
    // Guards the next check: without any comparison the list of offenders would be empty and the
    // row would pass without having shown anything.
    QVERIFY2(check.checked > 0, "no text found to check");
    QVERIFY2(check.offenders.isEmpty(),
             qPrintable(QStringLiteral("%1 clipped text(s):\n").arg(check.offenders.size()) +
                        check.offenders.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestTextFit)
#include "tst_textfit.moc"
