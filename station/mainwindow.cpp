/*
 * Joins the operator's form to the card flow, the two reader backends and the record store. The
 * window is either on the port panel, where changes of the reader list are followed, or on the
 * card form, where the flow works with the opened reader. The flow's signals fill or reset the
 * form. An operation button checks the card and the input and then calls the flow, which does the
 * writing. activeReader, awaitedReader and childDialog carry state from one slot to the next.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "accounts.h"
#include "cardflow.h"
#include "cardinput.h"
#include "cardkeys.h"
#include "cardreader.h"
#include "dialogabout.h"
#include "dialogcardinfo.h"
#include "dialogsetpassword.h"
#include "fieldcodecs.h"
#include "flowcardrestore.h"
#include "formfit.h"
#include "frame.h"
#include "inputdialog.h"
#include "mymessagebox.h"
#include "pcscdialect.h"
#include "pcscreader.h"
#include "portentry.h"
#include "recorddialog.h"
#include "recordstore.h"
#include "stationpaths.h"
#include "windowfit.h"
#include "windowstate.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFutureWatcher>
#include <QIcon>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSerialPortInfo>
#include <QStatusBar>
#include <QTime>
#include <QTimer>

namespace {

// Greyed when disabled: the baud rate box beside a PC/SC reader.
const char kComboStyle[] = "border:1px groove gray;border-radius:1px;color: rgb(0, 0, 0);"
                           "QComboBox{height:40px;width:100px};"
                           "QAbstractItemView{min-width:200px;height:200px};"
                           "QComboBox:disabled{color: rgb(150, 150, 150);}";
const char kOpenButtonStyle[] = "QPushButton{color: rgb(255, 255, 255);background-color: rgb(22, 155, 213);"
                                "border-radius:5px;}";
const char kGreyEdit[] = "QLineEdit {background-color: rgb(235, 235, 235);}";
const char kWhiteEdit[] = "QLineEdit {background-color: rgb(255, 255, 255);}";

// Of the 2 s the window may take to close whatever pcscd does.
constexpr unsigned long kPcscStopWaitMs = 1000;
constexpr int kReaderWatchMs = 300;

constexpr int kCardIdMaxLength = 16;
constexpr int kManagerSegmentLength = 6;
constexpr int kPasswordMaxLength = 6;
constexpr int kPhoneMaxLength = 12;
constexpr int kIdNumberMaxLength = 22;
// Removes every space, inside the text as well as around it, so "12 34" becomes "1234". Other
// white space stays and is left to the checks that follow.
QString withoutBlanks(const QString &text)
{
    QString result = text;
    result.remove(QLatin1Char(' '));
    return result;
}

void setEditable(QLineEdit *edit, bool editable)
{
    edit->setReadOnly(!editable);
    // An empty reader resets the form twice a second; restyling is what costs there.
    const QString style = QLatin1String(editable ? kWhiteEdit : kGreyEdit);
    if (edit->styleSheet() != style)
        edit->setStyleSheet(style);
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("充电桩发卡器"));
    ui->comboBox_port->setStyleSheet(QLatin1String(kComboStyle));
    ui->comboBox_bandrate->setStyleSheet(QLatin1String(kComboStyle));
    ui->pushButton_opencom->setStyleSheet(QLatin1String(kOpenButtonStyle));
    ui->comboBox_bandrate->setCurrentIndex(2);
    ui->widget_comsetting->show();
    ui->widget_main->hide();
    ui->checkBox_usepaswd->setChecked(false);
    // setChecked() emits toggled only when the state changes, so the slot is called directly to
    // bring the password field into the matching state.
    on_checkBox_usepaswd_toggled(false);

    ui->lineEdit_cardID->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[a-fA-F0-9]+$")), this));
    ui->lineEdit_cardID->setMaxLength(kCardIdMaxLength);
    ui->lineEdit_paswd->setMaxLength(kPasswordMaxLength);
    ui->lineEdit_cur_money->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]+$")), this));
    const QRegularExpression digits(QStringLiteral("[0-9]+$"));
    ui->lineEdit_phone->setValidator(new QRegularExpressionValidator(digits, this));
    ui->lineEdit_phone->setMaxLength(kPhoneMaxLength);
    ui->lineEdit_identyNum->setValidator(new QRegularExpressionValidator(digits, this));
    ui->lineEdit_identyNum->setMaxLength(kIdNumberMaxLength);
    // Runs before the port list is filled, so the model signals it connects widen the port box for
    // the entries added below.
    fitFormToTexts(ui);
    keepWindowOnScreen(this);
    refreshPortList();
    const WindowState remembered = WindowState::load();
    // The remembered choice needs a filled list to select from. The lone reader is offered only
    // when no port name was remembered, so it cannot override the operator's last choice.
    remembered.preselect(ui->comboBox_port, ui->comboBox_bandrate);
    preselectOnlyReader(remembered.portName.isEmpty());

    bool seedKeyConfigured = false;
    const StationSettings settings = readSettings(&seedKeyConfigured);
    QString storeProblem;
    const StationPaths paths = StationPaths::active();
    const StoreConfig storeConfig =
        StoreConfig::read(paths.userConfigFile(),
                          QDir(paths.databaseDir()).filePath(QStringLiteral("database.db")), &storeProblem);
    store = new RecordStore(storeConfig, this);
    connect(store, &RecordStore::stateChanged, this, &MainWindow::showStoreState);
    connect(store, &RecordStore::backupFinished, this, [this](const BackupReport &report) {
        const QString warning = StoreBackup::ageWarning(report.daysSinceNewest);
        if (!warning.isEmpty())
            appendLog(warning);
    });
    connect(store, &RecordStore::clockSkewed, this, [this](qint64 seconds) {
        statusBar()->showMessage(clockSkewText(seconds));
        appendLog(clockSkewText(seconds));
    });
    connect(store, &RecordStore::receiptFailed, this, [this] {
        statusBar()->showMessage(ReceiptBook::failedText());
        appendLog(ReceiptBook::failedText());
    });
    connect(store, &RecordStore::receiptsChecked, this, [this](const ReceiptCheck &check) {
        if (check.mismatch)
            appendLog(ReceiptBook::mismatchText());
    });
    if (!storeProblem.isEmpty()) {
        qWarning().noquote() << "record store:" << storeProblem;
        // The box waits for the event loop, so the constructor can finish before a message is
        // shown on top of the window.
        QTimer::singleShot(0, this, [this, storeProblem] {
            MyMessageBox::showMessageBox(this, storeProblem, MessageOk, true);
        });
    }
    reader = new CardReader(this);
    pcscReader = new PcscReader(this);
    pcscReader->setSettingsFile(StationPaths::active().windowStateFile());
    pcscWatch = new PcscWatch;
    readerWatchTimer = new QTimer(this);
    connect(readerWatchTimer, &QTimer::timeout, this, &MainWindow::followReaders);
    readerWatchTimer->start(kReaderWatchMs);
    connect(pcscReader, &PcscReader::longUidCard, this,
            [this] { appendLog(QStringLiteral("不支持7字节卡号的卡片.")); });
    activeReader = reader;
    // Account numbers are one higher than their index in builtInAccounts: number 2 reads entry 1.
    // A number outside the range gives an empty name instead of reading past the table.
    const QString account = loginAccount >= AccountRoot && loginAccount <= kBuiltInAccountCount
                                ? QString::fromLatin1(builtInAccounts[loginAccount - 1])
                                : QString();
    // The flow starts out with the serial reader, the same one activeReader points to.
    // on_pushButton_opencom_clicked() and followReaders() change both together, and they have to
    // stay equal because errors are matched against activeReader.
    cardFlow =
        new CardFlow(reader, store, settings, seedKeyConfigured, loginAccount == AccountRoot, account, this);
    // Queued: an error raised while the flow sends a request must not close the port under it.
    for (ReaderBackend *backend : std::initializer_list<ReaderBackend *>{reader, pcscReader})
        connect(backend, &ReaderBackend::readerError, this, &MainWindow::handleReaderError,
                Qt::QueuedConnection);
    connect(cardFlow, &CardFlow::logLine, this, qOverload<const QString &>(&MainWindow::appendLog));
    connect(cardFlow, &CardFlow::newCardRead, this, &MainWindow::showNewCard);
    connect(cardFlow, &CardFlow::issuedCardRead, this, &MainWindow::showIssuedCard);
    connect(cardFlow, &CardFlow::cardGone, this, &MainWindow::resetCardForm);
    connect(cardFlow, &CardFlow::cardNotRecognised, this, &MainWindow::resetCardForm);
    connect(cardFlow, &CardFlow::alert, this,
            [this](const QString &text) { MyMessageBox::showMessageBox(this, text, MessageOk, true); });
    cardRestore = new FlowCardRestore(cardFlow, this);
    // Both workers start only after the signals are connected and the flow exists, so nothing they
    // report early is lost.
    reader->start();
    pcscReader->start();

    if (loginAccount == AccountRoot) {
        ui->actioncardinfo->setVisible(true);
        ui->actioncardinfo->setEnabled(true);
        ui->lineEdit_operator->setEnabled(true);
    }
}

// Takes the objects down from the users to what they use: the restore view before the flow it
// points to, the flow before the readers it sends requests to. Changing the order would leave one
// of them with a pointer to a deleted object.
MainWindow::~MainWindow()
{
    delete cardRestore;
    cardRestore = nullptr;
    delete cardFlow;
    cardFlow = nullptr;
    // Both workers are told to stop before either is waited for, so their shutdown times overlap
    // instead of adding up.
    for (ReaderBackend *backend : std::initializer_list<ReaderBackend *>{reader, pcscReader})
        backend->stopWorker();
    delete pcscWatch;
    pcscWatch = nullptr;
    reader->wait();
    delete reader;
    // pcsc-lite's calls have no time-out on the client side, and a pcscd stuck mid-command holds
    // the worker in one: the window goes all the same, and the worker with its object whenever the
    // service answers (or with the process).
    if (pcscReader->wait(kPcscStopWaitMs)) {
        delete pcscReader;
    } else {
        qWarning("PC/SC: the service did not let the reader's worker end within %lu ms; not waited for",
                 kPcscStopWaitMs);
        // Without this the window, as parent, would delete the object while its thread is still
        // running, which Qt treats as a fatal error.
        pcscReader->setParent(nullptr);
        connect(pcscReader, &QThread::finished, pcscReader, &QObject::deleteLater);
        // The worker may have ended between the timed-out wait and the connect, in which case
        // finished was emitted with nobody listening. A second deleteLater() on the same object
        // does no harm.
        if (pcscReader->isFinished())
            pcscReader->deleteLater();
    }
    reader = nullptr;
    pcscReader = nullptr;
    activeReader = nullptr;
    if (childDialog) {
        childDialog->accept();
        delete childDialog;
        childDialog = nullptr;
    }
    // Last: the flow and the browser hand their statements to it up to the end.
    delete store;
    store = nullptr;
    delete ui;
}

void MainWindow::showStoreState(RecordStore::State state)
{
    switch (state) {
    case RecordStore::State::Ready:
        statusBar()->clearMessage();
        // The open writes are counted at the first Ready only; a store that drops out and comes
        // back does not log them again.
        if (!journalCounted) {
            journalCounted = true;
            countOpenWrites();
        }
        break;
    case RecordStore::State::Unreachable:
        statusBar()->showMessage(QStringLiteral("操作记录数据库无法连接，正在重试；可以读卡，不能写卡."));
        break;
    case RecordStore::State::Unusable:
        statusBar()->showMessage(QStringLiteral("操作记录数据库无法使用，不能写卡."));
        if (!unusableShown) {
            // Set before the box opens, so a further Unusable report arriving while it is on
            // screen does not stack a second one.
            unusableShown = true;
            MyMessageBox::showMessageBox(this, QStringLiteral("操作记录数据库无法使用，不能写卡."), MessageOk,
                                         true);
        }
        break;
    case RecordStore::State::Outdated:
        statusBar()->showMessage(RecordDatabase::outdatedText());
        appendLog(RecordDatabase::outdatedText());
        break;
    case RecordStore::State::Connecting:
        break;
    }
}

// Asks the store for the journal counts and logs them when the answer arrives through whenDone, so
// the window does not wait here. A count of zero writes no line: 2 open and 0 unresolved give one
// line.
void MainWindow::countOpenWrites()
{
    whenDone<JournalCounts>(this, store->journalCounts(), [this](const JournalCounts &counts) {
        if (counts.open > 0)
            appendLog(QStringLiteral("有%1笔写卡操作未核对，请将相应卡片放到读卡器上核对.").arg(counts.open));
        if (counts.unresolved > 0)
            appendLog(QStringLiteral("另有%1笔写卡记录待管理员核对.").arg(counts.unresolved));
        countsShown = true;
    });
}

// Puts the time in front and writes the result back into the caller's string, so "abc" comes back
// as "12:05:09|abc". Passing the same string twice would stamp it twice.
void MainWindow::appendLog(QString &text)
{
    text = QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + QLatin1Char('|') + text;
    ui->textBrowser->append(text);
}

// Takes constants and temporaries. The named copy is not const, so the call below picks the
// stamping overload instead of calling this one again, and the caller's text stays as it was.
void MainWindow::appendLog(const QString &text)
{
    QString line = text;
    appendLog(line);
}

// Rebuilds the list from nothing: serial ports first, then the contactless PC/SC readers. Clearing
// drops the selection and any typed text, so a caller that wants to keep them has to save them
// before and put them back after, as followReaders() does.
void MainWindow::refreshPortList()
{
    ui->comboBox_port->clear();
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        addSerialPortEntry(ui->comboBox_port, info.portName(), info.description());
    for (const QString &name : PcscDialects::contactlessReaders(PcscReader::readerNames()))
        addPcscReaderEntry(ui->comboBox_port, name);
}

// Selects the PC/SC entry if there is exactly one. With a serial port, a reader and another serial
// port, index 1 is chosen; a second reader ends the search with the selection untouched, since
// neither is the obvious choice.
void MainWindow::preselectOnlyReader(bool nothingRemembered)
{
    if (!nothingRemembered)
        return;
    int only = -1;
    for (int i = 0; i < ui->comboBox_port->count(); ++i) {
        if (portEntryAt(ui->comboBox_port, i).kind != PortEntry::Pcsc)
            continue;
        if (only >= 0)
            return;
        only = i;
    }
    if (only >= 0)
        ui->comboBox_port->setCurrentIndex(only);
}

// Switches from the port panel to the card form. The port must be open and the flow must already
// have its reader, because the last step starts the flow. A missing seed key or an unusable base
// sector is only logged here and does not keep the flow from starting.
void MainWindow::enterIssuingMode()
{
    ui->actionstopCard->setIcon(QIcon(QStringLiteral(":/image/undo.png")));
    ui->actionstopCard->setText(QStringLiteral("停止发卡"));
    ui->widget_comsetting->hide();
    ui->widget_main->show();
    // With the port open nothing follows the reader list: the station sleeps between its polls.
    readerWatchTimer->stop();
    pcscWatch->setActive(false);
    if (!cardFlow->hasSeedKey())
        appendLog(QStringLiteral("未配置种子密钥，无法读写卡片."));
    if (!cardFlow->hasUsableSectors())
        appendLog(QStringLiteral("起始扇区 base_sector=%1 超出读卡器扇区范围(0-253)，无法读写卡片.")
                      .arg(cardFlow->configuredBaseSector()));
    cardFlow->start();
}

// The way back from enterIssuingMode(): closes the port, shows the port panel, stops the flow and
// resumes following the reader list. The form has to be hidden again for followReaders() to act,
// as it returns early while the form is visible.
void MainWindow::leaveIssuingMode()
{
    activeReader->closePort();
    ui->actionstopCard->setIcon(QIcon(QStringLiteral(":/image/open.png")));
    ui->actionstopCard->setText(QStringLiteral("启动发卡"));
    ui->widget_comsetting->show();
    ui->widget_main->hide();
    cardFlow->stop();
    pcscWatch->setActive(true);
    readerWatchTimer->start(kReaderWatchMs);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (childDialog)
        childDialog->close();
    event->accept();
}

// Ends the issuing mode when the active reader fails. The port may already be closed while the
// form still shows, and that case must be cleaned up too; the error is ignored only when both the
// port is closed and the form is hidden.
void MainWindow::handleReaderError(ReaderError error)
{
    qDebug("reader error: %d", int(error));
    // Queued: a reader closed or set aside since has nothing left to end.
    if (sender() != activeReader || (!activeReader->isPortOpen() && ui->widget_main->isHidden()))
        return;
    // The name is noted before the port is closed, so that followReaders() can reopen this reader
    // when it is listed again. A serial port that vanishes is not awaited and has to be opened by
    // hand.
    if (error == ReaderError::DeviceGone && activeReader == pcscReader)
        awaitedReader = pcscReader->readerName();
    // The mode is left before any message box, so the port does not stay open while the box waits
    // for the operator.
    leaveIssuingMode();
    refreshPortList();
    if (error == ReaderError::KeyLoadRefused)
        MyMessageBox::showMessageBox(this, QStringLiteral("读卡器不支持装载密钥，请更换读卡器或联系管理员."),
                                     MessageOk, true);
}

// Timer slot that compares a change counter with the last one seen, so a tick without a change
// costs next to nothing. After a change it rebuilds the list, restores the operator's choice and,
// if a lost reader is awaited and listed again, goes straight back to issuing.
void MainWindow::followReaders()
{
    const quint64 changes = pcscWatch->changes();
    if (changes == seenReaderChanges)
        return;
    seenReaderChanges = changes;
    if (!ui->widget_main->isHidden())
        return;
    // Both the entry and the typed text are taken before the refresh empties the box.
    const PortEntry chosen = chosenPortEntry(ui->comboBox_port);
    const QString typed = ui->comboBox_port->currentText();
    refreshPortList();
    const int again = findPortEntry(ui->comboBox_port, chosen);
    // The entry is looked up again because its index may have moved. A serial port name typed by
    // hand is in no list, so its text is put back instead; a PC/SC reader that has gone is not
    // kept.
    if (again >= 0)
        ui->comboBox_port->setCurrentIndex(again);
    else if (chosen.kind == PortEntry::Serial && ui->comboBox_port->isEditable())
        ui->comboBox_port->setEditText(typed);
    if (awaitedReader.isEmpty() || findPortEntry(ui->comboBox_port, {PortEntry::Pcsc, awaitedReader}) < 0)
        return;
    // A copy, since awaitedReader is cleared before the name is used for the last time.
    const QString name = awaitedReader;
    // On failure awaitedReader stays set, but the counter is already marked as seen, so the next
    // attempt comes with the next change of the reader list and not with the next tick.
    if (!pcscReader->open(name))
        return;
    awaitedReader.clear();
    ui->comboBox_port->setCurrentIndex(findPortEntry(ui->comboBox_port, {PortEntry::Pcsc, name}));
    activeReader = pcscReader;
    cardFlow->setReader(activeReader);
    enterIssuingMode();
    statusBar()->showMessage(QStringLiteral("读卡器已重新打开."));
}

// Lets go of the record browser after it reports its closing. The pointer is cleared before
// close(), so if that call raises the signal again the second pass finds nothing to do.
void MainWindow::dialog_closed()
{
    if (childDialog) {
        RecordDialog *dialog = childDialog;
        childDialog = nullptr;
        dialog->close();
        // The signal comes from inside the browser's own close handling.
        dialog->deleteLater();
    }
    qDebug("dialog_closed.");
}

// Opens the chosen port and enters the issuing mode. The operator's own choice replaces a pending
// automatic reopening, hence the cleared awaitedReader.
void MainWindow::on_pushButton_opencom_clicked()
{
    awaitedReader.clear();
    if (activeReader->isPortOpen())
        activeReader->closePort();
    const PortEntry port = chosenPortEntry(ui->comboBox_port);
    // Kept for a PC/SC reader too, so the serial port's rate is offered again.
    const int baudRate = ui->comboBox_bandrate->currentText().toInt();
    const bool pcsc = port.kind == PortEntry::Pcsc;
    qDebug("%s%s:%d", pcsc ? "pc/sc " : "", qPrintable(port.name), baudRate);
    const bool opened = pcsc ? pcscReader->open(port.name) : reader->openPort(port.name, baudRate);
    // A failed opening returns before activeReader, the flow or the saved choice is touched, so a
    // port that did not open is not remembered for the next start.
    if (!opened) {
        const QString text = pcsc ? QStringLiteral("读卡器打开失败") : QStringLiteral("串口打开失败");
        MyMessageBox::showMessageBox(this, text, MessageOk, true);
        return;
    }
    // The cast gives both branches of the conditional the common base type, which the compiler
    // cannot work out from two different derived pointers.
    activeReader = pcsc ? static_cast<ReaderBackend *>(pcscReader) : reader;
    // The flow stands stopped while the port panel shows.
    cardFlow->setReader(activeReader);
    WindowState{port.name, baudRate, port.kind}.save();
    enterIssuingMode();
}

void MainWindow::on_pushButton_refresh_clicked()
{
    refreshPortList();
}

void MainWindow::on_comboBox_port_currentTextChanged(const QString &)
{
    // A PC/SC reader has no line to set a rate on.
    ui->comboBox_bandrate->setEnabled(chosenPortEntry(ui->comboBox_port).kind == PortEntry::Serial);
}

// Clearing awaitedReader comes first and applies even with the port closed: stopping by hand also
// calls off the automatic reopening of a reader that was pulled out.
void MainWindow::on_actionstopCard_triggered()
{
    awaitedReader.clear();
    if (activeReader->isPortOpen())
        leaveIssuingMode();
}

void MainWindow::on_actionreadRecord_triggered()
{
    // There is at most one record browser. While childDialog is set, the existing window is
    // brought to the front; dialog_closed() resets the pointer so that the next click creates a
    // new one.
    if (childDialog) {
        childDialog->show();
        childDialog->raise();
        childDialog->activateWindow();
        return;
    }
    childDialog = new RecordDialog(store);
    childDialog->setCardRestore(cardRestore);
    connect(childDialog, &RecordDialog::sig_close, this, &MainWindow::dialog_closed);
    childDialog->show();
}

void MainWindow::on_actionquit_triggered()
{
    close();
}

void MainWindow::on_pushButton_2_clicked()
{
    ui->textBrowser->clear();
}

bool MainWindow::hasSeedKey() const
{
    return cardFlow->hasSeedKey();
}

bool MainWindow::hasUsableSectors() const
{
    return cardFlow->hasUsableSectors();
}

// Shows the seed key as text up to its first zero byte, or up to kSeedKeySize bytes if there is
// none. Key bytes "abc" followed by zeros are shown as "abc".
void MainWindow::on_actioncardinfo_triggered()
{
    const QByteArray &seedKey = cardFlow->stationSettings().seedKey;
    const int end = seedKey.indexOf('\0');
    const QByteArray text = end < 0 ? seedKey.left(kSeedKeySize) : seedKey.left(end);
    DialogCardInfo dialog(nullptr, QString::fromUtf8(text), cardFlow->stationSettings().baseSector);
    dialog.exec();
}

void MainWindow::on_actionabout_triggered()
{
    DialogAbout dialog(nullptr);
    dialog.exec();
}

void MainWindow::on_actionsetpassword_triggered()
{
    DialogSetPassword dialog(nullptr);
    dialog.exec();
}

// ---- Card display ----------------------------------------------------------------------------

void MainWindow::showNewCard()
{
    // The reset comes first because it clears the serial and card number fields that are filled
    // next. With the manager type selected it also unticks the automatic number, so no long number
    // is put into the six-digit field.
    resetCardForm();
    ui->lineEdit_phyId->setText(cardFlow->serialText());
    // The next number is 8 bytes, thus 16 hex digits, and is shown without leading zeros:
    // 0000000000000123 appears as 123.
    if (ui->checkBox_autoid->isChecked())
        ui->lineEdit_cardID->setText(stripLeadingZeros(bytesToHex(cardFlow->nextCardNumber(), 8)));
}

void MainWindow::showIssuedCard()
{
    const CardImage &cardImage = cardFlow->image();
    ui->lineEdit_phyId->setText(cardFlow->serialText());
    ui->lineEdit_name->setText(cardImage.holderName());
    ui->lineEdit_phone->setText(cardImage.phone());
    ui->lineEdit_identyNum->setText(cardImage.idNumber());
    if (cardImage.hasLastPileNumber())
        ui->lineEdit_chargerNum->setText(cardImage.lastPileNumber());
    if (cardImage.lastChargeTime() != 0)
        ui->lineEdit_last_chargerTime->setText(cardImage.lastChargeTimeText());
    // A status above StatusFrozen has no text to show here, so the field is not written.
    if (cardImage.cardStatus() <= StatusFrozen)
        ui->lineEdit_cardStatus->setText(cardImage.statusText());
    if (cardImage.usePassword()) {
        ui->checkBox_usepaswd->setChecked(true);
        ui->lineEdit_paswd->setText(cardImage.cardPassword());
    } else {
        ui->checkBox_usepaswd->setChecked(false);
    }

    ui->checkBox_usepaswd->setEnabled(false);
    ui->radioButton_wallet->setEnabled(false);
    ui->radioButton_manager->setEnabled(false);
    ui->radioButton_author->setEnabled(false);
    for (QLineEdit *edit : {ui->lineEdit_cur_money, ui->lineEdit_name, ui->lineEdit_cardID,
                            ui->lineEdit_identyNum, ui->lineEdit_phone})
        setEditable(edit, false);

    // Checking a radio button also runs its toggled slot, which switches the labels. That is why
    // balanceText() serves both cases: on a manager card the same field appears under the charging
    // fee label. An unknown type leaves the selection as it is.
    switch (cardImage.cardType()) {
    case WalletCard:
        ui->radioButton_wallet->setChecked(true);
        ui->lineEdit_cur_money->setText(cardImage.balanceText());
        break;
    case AuthCard:
        ui->radioButton_author->setChecked(true);
        break;
    case ManagerCard:
        ui->radioButton_manager->setChecked(true);
        ui->lineEdit_cur_money->setText(cardImage.balanceText());
        break;
    default:
        break;
    }
    // After the radio button, which would cut a number as long as a wallet card's.
    ui->lineEdit_cardID->setMaxLength(kCardIdMaxLength);
    ui->lineEdit_cardID->setText(cardImage.cardNumber());
}

// Prepares the form for the next card. The selected card type, the password text and the operator
// field are not cleared, so a series of similar cards can be issued without choosing them again.
void MainWindow::resetCardForm()
{
    ui->radioButton_wallet->setEnabled(true);
    ui->radioButton_author->setEnabled(true);
    ui->radioButton_manager->setEnabled(true);
    // A manager card has neither a password nor an automatic number, so both boxes are unticked as
    // well as disabled; a box that is only greyed would still count as ticked when the card is
    // issued.
    if (ui->radioButton_manager->isChecked()) {
        ui->checkBox_usepaswd->setChecked(false);
        ui->checkBox_usepaswd->setEnabled(false);
        ui->checkBox_autoid->setChecked(false);
        ui->checkBox_autoid->setEnabled(false);
    } else {
        ui->checkBox_usepaswd->setEnabled(true);
        ui->checkBox_autoid->setEnabled(true);
    }
    for (QLineEdit *edit : {ui->lineEdit_phyId, ui->lineEdit_cardID, ui->lineEdit_phone,
                            ui->lineEdit_cardStatus, ui->lineEdit_cur_money, ui->lineEdit_name,
                            ui->lineEdit_last_chargerTime, ui->lineEdit_chargerNum, ui->lineEdit_identyNum})
        edit->clear();
    for (QLineEdit *edit : {ui->lineEdit_cur_money, ui->lineEdit_name, ui->lineEdit_cardID,
                            ui->lineEdit_identyNum, ui->lineEdit_phone})
        setEditable(edit, true);
    // Has to follow the loop above, because the limit is not applied while the card number field
    // is read-only.
    applyCardIdLimit();
}

// Fits the length limit of the card number to the selected type. A read-only field shows the
// number of an issued card, and setMaxLength() cuts text that is too long, so a 16-digit number
// would lose ten digits if the limit fell to 6.
void MainWindow::applyCardIdLimit()
{
    if (ui->lineEdit_cardID->isReadOnly())
        return;
    ui->lineEdit_cardID->setMaxLength(ui->radioButton_manager->isChecked() ? kManagerSegmentLength
                                                                           : kCardIdMaxLength);
}

// ---- Operations ------------------------------------------------------------------------------

bool MainWindow::refuseWhileWriting()
{
    // Returns true when it has refused, so a caller leaves at once. The operator has been told by
    // then and needs no further message.
    if (!cardFlow->isWriting())
        return false;
    MyMessageBox::showMessageBox(this, QStringLiteral("正在写卡，请稍候."), MessageOk, true);
    return true;
}

// Repeats the checks after an input dialog, with the serial taken before it opened. A card lifted
// and put back passes, as only the serial and the read state count. Its contents may have been
// read anew meanwhile, so callers that depend on type or kind test those again.
bool MainWindow::sameCardAfterDialog(const QByteArray &serial)
{
    // The read chain ran while the dialog was open; the card under it may have changed.
    if (refuseWhileWriting())
        return false;
    if (!cardFlow->isCardRead() || cardFlow->serial() != serial) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡片已更换，请重新操作."), MessageOk, true);
        return false;
    }
    return cardFlow->journalAllowsWrite();
}

bool MainWindow::checkCardRead()
{
    if (!cardFlow->isCardRead()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("读卡失败."), MessageOk, true);
        return false;
    }
    // Before any question to the operator: a card with an unsettled write takes none.
    return cardFlow->journalAllowsWrite();
}

// Collects the form into an IssueInput and hands it to the flow. Each failed check shows its
// message and returns, so the operator corrects one thing at a time and nothing reaches the card
// before all checks have passed.
void MainWindow::on_pushButton_sendcard_clicked()
{
    // The write check stands first: during a write the operator is told to wait, not that reading
    // the card failed.
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (cardFlow->kind() != CardFlow::KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("该卡已经发过."), MessageOk, true);
        return;
    }

    IssueInput input;
    input.idNumber = withoutBlanks(ui->lineEdit_identyNum->text());
    input.name = withoutBlanks(ui->lineEdit_name->text());
    if (!CardImage::holderNameFits(input.name)) {
        MyMessageBox::showMessageBox(this, QStringLiteral("用户名不能太长."), MessageOk, true);
        return;
    }
    input.phone = withoutBlanks(ui->lineEdit_phone->text());
    // The phone number is optional, but isValidPhone() refuses an empty text, so emptiness is
    // tested separately. The field itself admits up to 12 digits and does not guarantee a proper
    // number.
    if (!input.phone.isEmpty() && !isValidPhone(input.phone)) {
        MyMessageBox::showMessageBox(this, QStringLiteral("手机号码格式不对."), MessageOk, true);
        return;
    }
    input.cardNumber = withoutBlanks(ui->lineEdit_cardID->text());
    if (!isValidCardNumber(input.cardNumber, ui->radioButton_manager->isChecked())) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡号格式不对."), MessageOk, true);
        return;
    }

    if (ui->radioButton_wallet->isChecked())
        input.cardType = WalletCard;
    else if (ui->radioButton_author->isChecked())
        input.cardType = AuthCard;
    else if (ui->radioButton_manager->isChecked())
        input.cardType = ManagerCard;

    if (input.cardType == WalletCard || input.cardType == ManagerCard) {
        // For a manager card the same field holds the charging fee. "12.5" becomes 1250
        // hundredths, while "0.005" is cut to 0 and refused as below the minimum. An
        // authentication card skips this, and its amount is not set here.
        const qint64 amount = parseAmount(withoutBlanks(ui->lineEdit_cur_money->text()));
        if (amount < kMinAmount || amount > kMaxAmount) {
            MyMessageBox::showMessageBox(this, QStringLiteral("充值金额不对."), MessageOk, true);
            return;
        }
        // The upper limit of 1000000 is far below the 32-bit range, so the cast loses nothing.
        input.amount = quint32(amount);
    }

    if (ui->checkBox_usepaswd->isChecked()) {
        input.password = withoutBlanks(ui->lineEdit_paswd->text());
        // Tested after the spaces are removed, so a password made up of spaces counts as empty.
        if (input.password.isEmpty()) {
            MyMessageBox::showMessageBox(this, QStringLiteral("密码不能为空."), MessageOk, true);
            return;
        }
        input.usePassword = true;
    }
    cardFlow->issue(input);
}

// One button with two meanings: on a wallet card the amount is added to the balance, on a manager
// card it replaces the charging fee. The card type decides which question is asked, and so has to
// be the same before and after the dialog.
void MainWindow::on_pushButton_charger_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    // A lambda that reads the flow at each call, because the image can change while the dialog is
    // open; a result stored beforehand would be stale.
    const auto isMoneyCard = [this] {
        const quint8 type = cardFlow->image().cardType();
        return cardFlow->kind() == CardFlow::KindIssued && (type == WalletCard || type == ManagerCard);
    };
    if (!isMoneyCard()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡类型不对."), MessageOk, true);
        return;
    }
    const bool wallet = cardFlow->image().cardType() == WalletCard;
    const int kind = wallet ? InputDialog::InputRecharge : InputDialog::InputChargingFee;
    const QByteArray serial = cardFlow->serial();
    if (InputDialog::showInputDialog(this, kind, true) != 0)
        return;
    if (!sameCardAfterDialog(serial))
        return;
    // Compares with the type the question was asked for. Otherwise an amount entered as a recharge
    // could be written as a charging fee, or the other way round.
    if (!isMoneyCard() || (cardFlow->image().cardType() == WalletCard) != wallet) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡类型不对."), MessageOk, true);
        return;
    }

    const qint64 amount = parseAmount(InputDialog::inputValue);
    // newBalance serves only the range test; the flow is given the amount. For a wallet card, a
    // balance of 4294967000 plus 1000 exceeds 4294967295 and is refused. For a manager card
    // nothing is added, so the amount limits are enough.
    quint32 newBalance = quint32(amount);
    if (amount < kMinAmount || amount > kMaxAmount ||
        (wallet && !addToBalance(cardFlow->image().balance(), amount, &newBalance))) {
        MyMessageBox::showMessageBox(this, QStringLiteral("充值金额不对."), MessageOk, true);
        return;
    }
    if (wallet)
        cardFlow->recharge(quint32(amount));
    else
        cardFlow->setChargingFee(quint32(amount));
}

// Takes an amount off a wallet card; other types are turned away both before and after the dialog,
// since the card may have been read again while it was open.
void MainWindow::on_pushButton_deduct_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    const auto isWallet = [this] {
        return cardFlow->kind() == CardFlow::KindIssued && cardFlow->image().cardType() == WalletCard;
    };
    if (!isWallet()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡类型不对."), MessageOk, true);
        return;
    }
    const QByteArray serial = cardFlow->serial();
    if (InputDialog::showInputDialog(this, InputDialog::InputDeduct, true) != 0)
        return;
    if (!sameCardAfterDialog(serial))
        return;
    if (!isWallet()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡类型不对."), MessageOk, true);
        return;
    }

    const qint64 amount = parseAmount(InputDialog::inputValue);
    // The balance is the upper limit here, not kMaxAmount. With a balance of 500, "5" gives 500
    // and empties the card, while "5.01" gives 501 and is refused. Staying within the balance also
    // keeps the cast to 32 bits exact.
    if (amount <= 0 || amount > qint64(cardFlow->image().balance())) {
        MyMessageBox::showMessageBox(this, QStringLiteral("扣款金额不对."), MessageOk, true);
        return;
    }
    cardFlow->deduct(quint32(amount));
}

// Unlocks a card whose image carries StatusLocked. No input dialog opens in between, so the serial
// is not compared a second time as in the recharge and deduct handlers.
void MainWindow::on_pushButton_unlock_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (cardFlow->kind() == CardFlow::KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("请先发卡."), MessageOk, true);
        return;
    }
    if (cardFlow->image().cardStatus() != StatusLocked) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡状态正常."), MessageOk, true);
        return;
    }
    cardFlow->unlock();
}

void MainWindow::on_pushButton_clear_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    // Being issued is the only condition on the card's contents: unlike recharge and deduct,
    // cancelling does not depend on the card type or its status.
    if (cardFlow->kind() == CardFlow::KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("该卡是新卡."), MessageOk, true);
        return;
    }
    cardFlow->cancel();
}

void MainWindow::on_pushButton_password_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (cardFlow->kind() == CardFlow::KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("请先发卡."), MessageOk, true);
        return;
    }
    const QByteArray serial = cardFlow->serial();
    if (InputDialog::showInputDialog(this, InputDialog::InputPassword, true) != 0)
        return;
    if (!sameCardAfterDialog(serial))
        return;
    // The serial alone does not show that the card is still issued, so the kind is tested again
    // after the dialog.
    if (cardFlow->kind() == CardFlow::KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("请先发卡."), MessageOk, true);
        return;
    }
    // toLatin1() yields one byte per character, which keeps the length in bytes equal to the
    // length typed.
    cardFlow->changePassword(InputDialog::inputValue.toLatin1());
}

// ---- Form handlers ---------------------------------------------------------------------------

void MainWindow::on_checkBox_usepaswd_toggled(bool checked)
{
    setEditable(ui->lineEdit_paswd, checked);
}

void MainWindow::on_radioButton_author_toggled(bool checked)
{
    if (checked)
        setEditable(ui->lineEdit_cur_money, false);
}

void MainWindow::on_radioButton_wallet_toggled(bool checked)
{
    // Choosing a type toggles two buttons, the one left and the one taken. The call for the button
    // being left must not touch the field, whose state then belongs to the new type.
    if (!checked)
        return;
    ui->label_15->setText(QStringLiteral("当前余额:"));
    setEditable(ui->lineEdit_cur_money, true);
}

void MainWindow::on_radioButton_manager_toggled(bool checked)
{
    if (checked) {
        ui->label_15->setText(QStringLiteral("充电费:"));
        ui->pushButton_charger->setText(QStringLiteral("设置充电费"));
        ui->label_21->setText(QStringLiteral("鉴权卡段:"));
        // Unticked before it is disabled, because issuing reads the tick and not the enabled
        // state. If it was ticked, this also runs the box's own slot, which greys the password
        // field.
        ui->checkBox_usepaswd->setChecked(false);
        ui->checkBox_usepaswd->setEnabled(false);
        ui->checkBox_autoid->setEnabled(false);
    } else {
        ui->label_15->setText(QStringLiteral("当前余额:"));
        ui->checkBox_usepaswd->setEnabled(true);
        ui->pushButton_charger->setText(QStringLiteral("充值"));
        ui->label_21->setText(QStringLiteral("卡号:"));
        ui->checkBox_autoid->setEnabled(true);
    }
    // Needed in both directions. Switching to the manager type cuts a longer number to 6 digits;
    // switching back allows 16 again but does not bring back the digits that were cut.
    applyCardIdLimit();
}
