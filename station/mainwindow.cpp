#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "accounts.h"
#include "cardinput.h"
#include "cardkeys.h"
#include "cardreader.h"
#include "databasehelper.h"
#include "dialogabout.h"
#include "dialogcardinfo.h"
#include "dialogsetpassword.h"
#include "fieldcodecs.h"
#include "formfit.h"
#include "frame.h"
#include "inputdialog.h"
#include "mymessagebox.h"
#include "recorddialog.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QIcon>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSerialPortInfo>
#include <QTime>
#include <QTimer>

#include <chrono>

namespace {

const char kComboStyle[] = "border:1px groove gray;border-radius:1px;color: rgb(0, 0, 0);"
                           "QComboBox{height:40px;width:100px};"
                           "QAbstractItemView{min-width:200px;height:200px};";
const char kOpenButtonStyle[] = "QPushButton{color: rgb(255, 255, 255);background-color: rgb(22, 155, 213);"
                                "border-radius:5px;}";
const char kGreyEdit[] = "QLineEdit {background-color: rgb(235, 235, 235);}";
const char kWhiteEdit[] = "QLineEdit {background-color: rgb(255, 255, 255);}";

constexpr int kCardIdMaxLength = 16;
constexpr int kManagerSegmentLength = 6;
constexpr int kPasswordMaxLength = 6;
constexpr int kPhoneMaxLength = 12;
constexpr int kIdNumberMaxLength = 22;
constexpr int kDataSectorCount = 3;

// Steps of the read and write chains; both share the numbers.
enum Step
{
    StepStart = 0,
    StepReadSerial = 1,
    StepVerifyTransport = 2,
    StepVerifyCardKey = 3,
    StepWriteTrailer = 4,
    StepReadBlock = 5,
    StepWriteBlock = 6,
    StepFindReply = 7,
    StepSerialReply = 8,
    StepTransportReply = 9,
    StepCardKeyReply = 10,
    StepTrailerReply = 11,
    StepReadBlockReply = 12,
    StepWriteBlockReply = 13,
    StepWaiting = 14,
    StepConclude = 15
};

QString withoutBlanks(const QString &text)
{
    QString result = text;
    result.remove(QLatin1Char(' '));
    return result;
}

const quint8 *bytes(const QByteArray &array)
{
    return reinterpret_cast<const quint8 *>(array.constData());
}

void setEditable(QLineEdit *edit, bool editable)
{
    edit->setReadOnly(!editable);
    edit->setStyleSheet(QLatin1String(editable ? kWhiteEdit : kGreyEdit));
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
    fitFormToTexts(ui);
    refreshPortList();

    reader = new CardReader;
    cardTimer = new QTimer(this);
    waitTimer = new QTimer(this);
    waitTimer->setSingleShot(true);
    database = DatabaseHelper::instance();

    cardSerial = QByteArray(kCardSerialSize, '\0');
    cardKey = QByteArray(kCardKeySize, '\0');
    autoCardNumber = QByteArray(8, '\0');
    trailerBlock = QByteArray(kTrailerSize, '\0');

    connect(cardTimer, &QTimer::timeout, this, &MainWindow::onCardTimeout);
    connect(waitTimer, &QTimer::timeout, this, &MainWindow::onWaitTimeout);
    connect(reader, &CardReader::errorOccurred, this, &MainWindow::handleSerialError);
    connect(reader, &CardReader::M1_FindCardFinish, this, &MainWindow::slots_M1_FindCardFinish);
    connect(reader, &CardReader::M1_ReadSerialIdFinish, this, &MainWindow::slots_M1_ReadSerialIdFinish);
    connect(reader, &CardReader::M1_VerifyKeyAFinish, this, &MainWindow::slots_M1_VerifyKeyAFinish);
    connect(reader, &CardReader::M1_VerifyKeyBFinish, this, &MainWindow::slots_M1_VerifyKeyBFinish);
    connect(reader, &CardReader::M1_ReadSectorFinish, this, &MainWindow::slots_M1_ReadSectorFinish);
    connect(reader, &CardReader::M1_WriteSectorFinish, this, &MainWindow::slots_M1_WriteSectorFinish);
    connect(reader, &CardReader::M1_ModifyKeyAFinish, this, &MainWindow::slots_M1_ModifyKeyAFinish);

    cardTimer->start(kCardTickMs);
    reader->start();
    readSettings();

    if (loginAccount == AccountRoot) {
        ui->actioncardinfo->setVisible(true);
        ui->actioncardinfo->setEnabled(true);
        ui->lineEdit_operator->setEnabled(true);
    }
}

MainWindow::~MainWindow()
{
    reader->stopWorker();
    reader->wait();
    delete reader;
    reader = nullptr;
    if (childDialog) {
        childDialog->accept();
        delete childDialog;
        childDialog = nullptr;
    }
    DatabaseHelper::releaseInstance();
    database = nullptr;
    delete cardTimer;
    delete waitTimer;
    delete ui;
}

void MainWindow::appendLog(QString &text)
{
    text = QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + QLatin1Char('|') + text;
    ui->textBrowser->append(text);
}

void MainWindow::appendLog(const QString &text)
{
    QString line = text;
    appendLog(line);
}

void MainWindow::refreshPortList()
{
    ui->comboBox_port->clear();
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        ui->comboBox_port->addItem(info.portName() + QLatin1Char(' ') + info.description());
}

void MainWindow::enterIssuingMode()
{
    ui->actionstopCard->setIcon(QIcon(QStringLiteral(":/image/undo.png")));
    ui->actionstopCard->setText(QStringLiteral("停止发卡"));
    ui->widget_comsetting->hide();
    ui->widget_main->show();
    if (!seedKeyConfigured)
        appendLog(QStringLiteral("未配置种子密钥，无法读写卡片."));
    if (!sectorsUsable)
        appendLog(QStringLiteral("起始扇区 base_sector=%1 超出读卡器扇区范围(0-253)，无法读写卡片.")
                      .arg(configuredBaseSector));
}

void MainWindow::leaveIssuingMode()
{
    reader->closePort();
    ui->actionstopCard->setIcon(QIcon(QStringLiteral(":/image/open.png")));
    ui->actionstopCard->setText(QStringLiteral("启动发卡"));
    ui->widget_comsetting->show();
    ui->widget_main->hide();
    // The port may open again on another card, or on this one changed elsewhere: a write must
    // not resume on it (trailers keyed to this serial would lock that card), and it is read afresh.
    if (cardMode == ModeWrite)
        abandonWrite();
    cardPresent = false;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (childDialog)
        childDialog->close();
    event->accept();
}

void MainWindow::handleSerialError(QSerialPort::SerialPortError error)
{
    const char *name = QMetaEnum::fromType<QSerialPort::SerialPortError>().valueToKey(error);
    qDebug("serial port error: %s", name ? name : "unknown");
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
    case QSerialPort::PermissionError:
    case QSerialPort::ResourceError:
        leaveIssuingMode();
        refreshPortList();
        break;
    default:
        break;
    }
}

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

void MainWindow::on_pushButton_opencom_clicked()
{
    if (reader->isPortOpen())
        reader->closePort();
    const QString text = ui->comboBox_port->currentText();
    const int blank = text.indexOf(QLatin1Char(' '));
    const QString portName = blank < 0 ? text : text.left(blank);
    const int baudRate = ui->comboBox_bandrate->currentText().toInt();
    qDebug("%s:%d", qPrintable(portName), baudRate);
    if (reader->openPort(portName, baudRate))
        enterIssuingMode();
    else
        MyMessageBox::showMessageBox(this, QStringLiteral("串口打开失败"), MessageOk, true);
}

void MainWindow::on_pushButton_refresh_clicked()
{
    refreshPortList();
}

void MainWindow::on_actionstopCard_triggered()
{
    if (reader->isPortOpen())
        leaveIssuingMode();
}

void MainWindow::on_actionreadRecord_triggered()
{
    if (childDialog) {
        childDialog->show();
        childDialog->raise();
        childDialog->activateWindow();
        return;
    }
    childDialog = new RecordDialog;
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

void MainWindow::on_actioncardinfo_triggered()
{
    const int end = seedKey.indexOf('\0');
    const QByteArray text = end < 0 ? seedKey.left(kSeedKeySize) : seedKey.left(end);
    DialogCardInfo dialog(nullptr, QString::fromUtf8(text), baseSector);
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

// ---- Card chains -------------------------------------------------------------------------

qint64 MainWindow::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString MainWindow::serialText() const
{
    return cardSerialText(cardSerial);
}

void MainWindow::onCardTimeout()
{
    // Without a seed key or usable sectors the chains stay idle: no card gets read, so none is
    // written either.
    if (!reader->isPortOpen() || !seedKeyConfigured || !sectorsUsable)
        return;
    if (cardMode == ModeRead)
        runReadStep();
    else if (cardMode == ModeWrite)
        runWriteStep();
}

void MainWindow::onWaitTimeout()
{
    waitTimer->stop();
    cardStep = StepStart;
}

void MainWindow::slots_M1_FindCardFinish(M1CardResponse response)
{
    lastResponse = response;
    cardStep = StepFindReply;
}

void MainWindow::slots_M1_ReadSerialIdFinish(M1CardResponse response)
{
    lastResponse = response;
    cardStep = StepSerialReply;
}

void MainWindow::slots_M1_VerifyKeyAFinish(M1CardResponse response)
{
    lastResponse = response;
    if (pendingRequest == PendingVerifyTransport)
        cardStep = StepTransportReply;
    else if (pendingRequest == PendingVerifyCardKey)
        cardStep = StepCardKeyReply;
}

void MainWindow::slots_M1_VerifyKeyBFinish(M1CardResponse response)
{
    lastResponse = response;
}

void MainWindow::slots_M1_ReadSectorFinish(M1CardResponse response)
{
    lastResponse = response;
    cardStep = StepReadBlockReply;
}

void MainWindow::slots_M1_WriteSectorFinish(M1CardResponse response)
{
    lastResponse = response;
    if (pendingRequest == PendingTrailer)
        cardStep = StepTrailerReply;
    else if (pendingRequest == PendingDataBlock)
        cardStep = StepWriteBlockReply;
}

void MainWindow::slots_M1_ModifyKeyAFinish(M1CardResponse response)
{
    lastResponse = response;
}

void MainWindow::runReadStep()
{
    const bool ok = lastResponse.status == kStatusOk;
    const int lastDataSector = baseSector + kDataSectorCount - 1;
    switch (cardStep) {
    case StepStart: {
        if (findRounds > kMaxFindRounds) {
            cardResult = ResultTooManyRounds;
            cardStep = StepConclude;
            break;
        }
        const qint64 now = nowMs();
        const qint64 since = now - lastFindMs;
        if (since >= 0 && since < kFindIntervalMs)
            break;
        lastFindMs = now;
        reader->M1_FindCard();
        cardStep = StepWaiting;
        waitTimer->start(kReplyTimeoutMs);
        break;
    }
    case StepReadSerial:
        reader->M1_ReadSerialId();
        cardStep = StepWaiting;
        waitTimer->start(kReadReplyTimeoutMs);
        break;
    case StepVerifyTransport:
        pendingRequest = PendingVerifyTransport;
        reader->M1_VerifyKeyA(bytes(transportKey()), curSector);
        cardStep = StepWaiting;
        waitTimer->start(kReplyTimeoutMs);
        break;
    case StepVerifyCardKey:
        pendingRequest = PendingVerifyCardKey;
        reader->M1_VerifyKeyA(bytes(cardKey), curSector);
        cardStep = StepWaiting;
        waitTimer->start(kReplyTimeoutMs);
        break;
    case StepReadBlock:
        reader->M1_ReadSector(curSector, curBlock);
        cardStep = StepWaiting;
        waitTimer->start(kReadReplyTimeoutMs);
        break;
    case StepFindReply:
        ++findRounds;
        waitTimer->stop();
        if (ok) {
            curSector = quint8(baseSector);
            curBlock = 0;
            cardStep = StepReadSerial;
        } else {
            cardPresent = false;
            cardStep = StepStart;
            findRounds = 0;
            resetCardForm();
        }
        break;
    case StepSerialReply: {
        if (!ok)
            break; // the running wait timer restarts the read
        waitTimer->stop();
        const QByteArray serial(reinterpret_cast<const char *>(lastResponse.data), kCardSerialSize);
        if (cardPresent && serial == cardSerial) {
            findRounds = 0;
            cardStep = StepStart;
            break;
        }
        cardSerial = serial;
        qDebug("phyId=%s", qPrintable(bytesToHex(cardSerial)));
        cardStep = StepVerifyTransport;
        cardPresent = false;
        curSector = quint8(baseSector);
        break;
    }
    case StepTransportReply:
        waitTimer->stop();
        if (ok) {
            qDebug("默认密码认证成功 %d", curSector);
            if (curSector == lastDataSector) {
                cardResult = ResultOk;
                cardKind = KindNew;
                cardStep = StepConclude;
            } else {
                ++curSector;
                cardStep = StepVerifyTransport;
            }
        } else {
            qDebug("默认密码认证失败 %d", curSector);
            if (curSector == baseSector) {
                cardKey = deriveCardKey(seedKey, cardSerial);
                cardStep = StepVerifyCardKey;
            } else {
                cardResult = ResultFailed;
                lastFindMs = 0;
                cardStep = StepStart;
                qDebug("扇区0 AES 密码认证失败");
            }
        }
        break;
    case StepCardKeyReply:
        waitTimer->stop();
        if (ok) {
            qDebug("AES密码认证成功,sector=%d", curSector);
            curBlock = 0;
            cardStep = StepReadBlock;
        } else {
            qDebug("AES密码认证失败,sector=%d", curSector);
            cardResult = ResultFailed;
            cardStep = StepConclude;
        }
        break;
    case StepReadBlockReply:
        if (!ok)
            break; // the running wait timer restarts the read
        waitTimer->stop();
        cardImage.setBlock(curSector - baseSector, curBlock, lastResponse.data);
        if (curBlock != CardImage::kTrailerBlock) {
            ++curBlock;
            cardStep = StepReadBlock;
        } else if (curSector == lastDataSector) {
            cardResult = ResultOk;
            cardKind = KindIssued;
            cardStep = StepConclude;
        } else {
            ++curSector;
            curBlock = 0;
            cardStep = StepVerifyCardKey;
        }
        break;
    case StepConclude:
        qDebug("寻卡完成,result=%d", cardResult);
        cardPresent = true;
        findRounds = 0;
        if (cardResult != ResultOk)
            appendLog(QStringLiteral("不识别该卡."));
        else if (cardKind == KindNew)
            showNewCard();
        else if (cardKind == KindIssued)
            showIssuedCard();
        cardStep = StepStart;
        break;
    default:
        break;
    }
}

void MainWindow::showNewCard()
{
    cardKey = transportKey();
    appendLog(QStringLiteral("读卡完成，该卡是新卡，请先发卡"));
    resetCardForm();
    ui->lineEdit_phyId->setText(serialText());
    if (ui->checkBox_autoid->isChecked())
        ui->lineEdit_cardID->setText(stripLeadingZeros(bytesToHex(autoCardNumber, 8)));
}

void MainWindow::showIssuedCard()
{
    qDebug("已经初始化的卡");
    qDebug("cardflag=%x money=%u \r\n", cardImage.cardType(), cardImage.balance());

    if (loginAccount != AccountRoot && cardImage.hasOperatorCode() &&
        !cardImage.operatorCodeMatches(operatorId)) {
        appendLog(QStringLiteral("运营商代码验证失败."));
        cardResult = ResultFailed;
        return;
    }

    ui->lineEdit_phyId->setText(serialText());
    ui->lineEdit_name->setText(cardImage.holderName());
    ui->lineEdit_phone->setText(cardImage.phone());
    ui->lineEdit_cardID->setMaxLength(kCardIdMaxLength); // a manager card shown before set 6
    ui->lineEdit_cardID->setText(cardImage.cardNumber());
    ui->lineEdit_identyNum->setText(cardImage.idNumber());
    if (cardImage.hasLastPileNumber())
        ui->lineEdit_chargerNum->setText(cardImage.lastPileNumber());
    if (cardImage.lastChargeTime() != 0)
        ui->lineEdit_last_chargerTime->setText(cardImage.lastChargeTimeText());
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

    // Only what was read: no issue time or amount of an earlier operation is carried over.
    currentRecord = OperationRecord();
    currentRecord.CardType = cardImage.cardType();
    currentRecord.money = cardImage.balance();
    currentRecord.usePaswd = cardImage.usePassword() ? 1 : 0;
    currentRecord.phyId = serialText();
    currentRecord.cardId = ui->lineEdit_cardID->text();
    currentRecord.idNum = ui->lineEdit_identyNum->text();
    currentRecord.phone = ui->lineEdit_phone->text();
    currentRecord.userName = ui->lineEdit_name->text();

    appendLog(QStringLiteral("自动读卡完成."));
}

void MainWindow::resetCardForm()
{
    ui->radioButton_wallet->setEnabled(true);
    ui->radioButton_author->setEnabled(true);
    ui->radioButton_manager->setEnabled(true);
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
}

void MainWindow::runWriteStep()
{
    const bool ok = lastResponse.status == kStatusOk;
    const int lastDataSector = baseSector + kDataSectorCount - 1;
    switch (cardStep) {
    case StepStart: {
        qDebug("writeCard..");
        const int attempt = writeAttempts++;
        if (attempt > kMaxWriteAttempts) {
            cardResult = ResultFailed;
            cardStep = StepConclude;
        } else {
            curSector = quint8(baseSector);
            verifyWithNewKey = false;
            cardStep = StepVerifyCardKey;
        }
        break;
    }
    case StepVerifyCardKey: {
        pendingRequest = PendingVerifyCardKey;
        const QByteArray key = verifyWithNewKey ? newSectorKey() : cardKey;
        reader->M1_VerifyKeyA(bytes(key), curSector);
        cardStep = StepWaiting;
        waitTimer->start(kReplyTimeoutMs);
        break;
    }
    case StepCardKeyReply: {
        waitTimer->stop();
        const bool rekeying = cardKind == KindNew || optType == Cancel;
        if (!ok && rekeying && !verifyWithNewKey) {
            // A lost trailer reply must not leave the card half keyed: the sector may carry the
            // new key already, and writing the same trailer again is harmless.
            verifyWithNewKey = true;
            cardStep = StepVerifyCardKey;
            break;
        }
        verifyWithNewKey = false;
        if (!ok) {
            qDebug("扇区0密码认证失败.");
            cardStep = StepStart;
            break;
        }
        qDebug("密码验证成功.");
        if (cardKind == KindNew) {
            trailerBlock = buildTrailer(deriveCardKey(seedKey, cardSerial));
            cardStep = StepWriteTrailer;
        } else if (optType == Cancel) {
            trailerBlock = buildTrailer(transportKey());
            qDebug("设置默认密码.");
            cardStep = StepWriteTrailer;
            qDebug("optType:%d, next step:%d", optType, cardStep);
        } else {
            curBlock = 0;
            cardStep = StepWriteBlock;
            qDebug("optType:%d, next step:%d", optType, cardStep);
        }
        break;
    }
    case StepWriteTrailer:
        pendingRequest = PendingTrailer;
        qDebug("change pswd,sector=%d", curSector);
        reader->M1_WriteSector(bytes(trailerBlock), curSector, CardImage::kTrailerBlock);
        cardStep = StepWaiting;
        waitTimer->start(kReplyTimeoutMs);
        break;
    case StepTrailerReply:
        waitTimer->stop();
        if (ok) {
            qDebug("密码修改成功.\r\n");
            curBlock = 0;
            cardStep = StepWriteBlock;
        } else {
            qDebug("密码修改失败.\r\n");
            cardStep = StepStart;
        }
        break;
    case StepWriteBlock:
        if (curSector == passwordSector)
            curBlock = 1;
        pendingRequest = PendingDataBlock;
        cardStep = StepWaiting;
        reader->M1_WriteSector(cardImage.blockData(curSector - baseSector, curBlock), curSector, curBlock);
        waitTimer->start(kReplyTimeoutMs);
        break;
    case StepWriteBlockReply:
        waitTimer->stop();
        if (!ok) {
            qDebug("写数据失败.");
            cardStep = StepStart;
        } else if (curSector == passwordSector) {
            ++curSector;
            curBlock = 0;
            cardStep = StepVerifyCardKey;
        } else if (curBlock == 2 && curSector == lastDataSector) {
            cardResult = ResultOk;
            cardStep = StepConclude;
        } else if (curBlock == 2 && curSector == holderSector) {
            ++curSector;
            curBlock = 0;
            cardStep = StepVerifyCardKey;
        } else {
            ++curBlock;
            cardStep = StepWriteBlock;
        }
        break;
    case StepConclude:
        concludeWrite();
        break;
    default:
        break;
    }
}

void MainWindow::concludeWrite()
{
    if (cardResult != ResultOk) {
        appendLog(QStringLiteral("写卡失败，请重新尝试."));
    } else {
        appendLog(QStringLiteral("写卡完成.正在写数据库."));
        if (optType == ChangePassword) {
            appendLog(QStringLiteral("修改密码成功."));
        } else if (DatabaseHelper::instance()->insertRecord(currentRecord)) {
            appendLog(QStringLiteral("操作记录写入数据库成功."));
        } else {
            appendLog(QStringLiteral("操作记录写入数据库失败."));
        }
    }
    cardMode = ModeRead;
    cardStep = StepStart;
    cardPresent = false;
    writeAttempts = 0;
}

void MainWindow::abandonWrite()
{
    waitTimer->stop();
    // A reply to the request in flight may still come; it must not move the chains.
    pendingRequest = PendingNone;
    cardResult = ResultFailed;
    concludeWrite();
}

// ---- Operations ----------------------------------------------------------------------------

bool MainWindow::refuseWhileWriting()
{
    if (cardMode != ModeWrite)
        return false;
    MyMessageBox::showMessageBox(this, QStringLiteral("正在写卡，请稍候."), MessageOk, true);
    return true;
}

bool MainWindow::checkCardRead()
{
    if (cardPresent && cardResult == ResultOk)
        return true;
    MyMessageBox::showMessageBox(this, QStringLiteral("读卡失败."), MessageOk, true);
    return false;
}

QByteArray MainWindow::newSectorKey() const
{
    return cardKind == KindNew ? deriveCardKey(seedKey, cardSerial) : transportKey();
}

void MainWindow::startWriteChain(quint8 operation)
{
    optType = operation;
    cardMode = ModeWrite;
    // A read step that was due but has not run would never be taken up by the write chain;
    // only a request in flight (step 14) has a wait timer that brings the chain to step 0.
    if (cardStep != StepWaiting)
        cardStep = StepStart;
}

void MainWindow::on_pushButton_sendcard_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (cardKind != KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("该卡已经发过."), MessageOk, true);
        return;
    }
    cardImage.clear();

    const QString idNumber = withoutBlanks(ui->lineEdit_identyNum->text());
    const QString name = withoutBlanks(ui->lineEdit_name->text());
    currentRecord.userName = name;
    if (!CardImage::holderNameFits(name)) {
        MyMessageBox::showMessageBox(this, QStringLiteral("用户名不能太长."), MessageOk, true);
        return;
    }
    const QString phone = withoutBlanks(ui->lineEdit_phone->text());
    if (!phone.isEmpty() && !isValidPhone(phone)) {
        MyMessageBox::showMessageBox(this, QStringLiteral("手机号码格式不对."), MessageOk, true);
        return;
    }
    const QString number = withoutBlanks(ui->lineEdit_cardID->text());
    if (!isValidCardNumber(number, ui->radioButton_manager->isChecked())) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡号格式不对."), MessageOk, true);
        return;
    }

    if (ui->radioButton_wallet->isChecked())
        cardImage.setCardType(WalletCard);
    else if (ui->radioButton_author->isChecked())
        cardImage.setCardType(AuthCard);
    else if (ui->radioButton_manager->isChecked())
        cardImage.setCardType(ManagerCard);
    qDebug("发卡类型：支付卡");

    qint64 amount = 0;
    if (ui->radioButton_wallet->isChecked() || ui->radioButton_manager->isChecked()) {
        amount = parseAmount(withoutBlanks(ui->lineEdit_cur_money->text()));
        if (amount < kMinAmount || amount > kMaxAmount) {
            MyMessageBox::showMessageBox(this, QStringLiteral("充值金额不对."), MessageOk, true);
            return;
        }
        cardImage.setBalance(quint32(amount));
    }
    currentRecord.money = cardImage.balance();
    currentRecord.CardType = cardImage.cardType();
    currentRecord.pararm = QString::number(amount);

    if (ui->checkBox_usepaswd->isChecked()) {
        const QString password = withoutBlanks(ui->lineEdit_paswd->text());
        if (password.isEmpty()) {
            MyMessageBox::showMessageBox(this, QStringLiteral("密码不能为空."), MessageOk, true);
            return;
        }
        cardImage.setUsePassword(true);
        cardImage.setCardPassword(password);
    } else {
        cardImage.setUsePassword(false);
    }
    currentRecord.usePaswd = cardImage.usePassword() ? 1 : 0;

    currentRecord.phyId = serialText();
    currentRecord.cardId = number;
    currentRecord.CreateTime = formatCardTime(QDateTime::currentSecsSinceEpoch());
    currentRecord.idNum = idNumber;
    currentRecord.phone = phone;

    cardImage.setHolderName(name);
    cardImage.setOperatorCode(operatorId);
    cardImage.setPhone(phone);
    cardImage.setIdMarker(1);
    cardImage.setIdNumber(idNumber);
    cardImage.setCardStatus(StatusNormal);
    cardImage.setCardNumber(number);
    autoCardNumber = incrementCardNumber(cardImage.cardNumberBytes());
    cardImage.setFixedTime(CardImage::kFixedTime);
    cardImage.updateChecksums();

    appendLog(QStringLiteral("正在发卡，请勿移动卡片."));
    currentRecord.optTime = currentRecord.CreateTime;
    currentRecord.optType = Issue;
    startWriteChain(Issue);
}

void MainWindow::on_pushButton_charger_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    const auto isMoneyCard = [this] {
        const quint8 type = cardImage.cardType();
        return cardKind == KindIssued && (type == WalletCard || type == ManagerCard);
    };
    if (!isMoneyCard()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡类型不对."), MessageOk, true);
        return;
    }
    const bool wallet = cardImage.cardType() == WalletCard;
    const quint8 operation = wallet ? Recharge : ChangeChargingFee;
    const int kind = wallet ? InputDialog::InputRecharge : InputDialog::InputChargingFee;
    if (InputDialog::showInputDialog(this, kind, true) != 0)
        return;
    // The read chain ran while the dialog was open; the card under it may have changed.
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (!isMoneyCard() || (cardImage.cardType() == WalletCard) != wallet) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡类型不对."), MessageOk, true);
        return;
    }

    const qint64 amount = parseAmount(InputDialog::inputValue);
    qDebug("chargerMoney= temp=%s moneyINT=%lld", qPrintable(QString::number(amount / 100.0, 'f', 2)),
           static_cast<long long>(amount));
    quint32 newBalance = quint32(amount);
    if (amount < kMinAmount || amount > kMaxAmount ||
        (wallet && !addToBalance(cardImage.balance(), amount, &newBalance))) {
        MyMessageBox::showMessageBox(this, QStringLiteral("充值金额不对."), MessageOk, true);
        return;
    }
    currentRecord.pararm = QString::number(amount);
    cardImage.setBalance(newBalance);
    appendLog(QStringLiteral("正在充值，请勿移动卡片."));
    currentRecord.optTime = formatCardTime(QDateTime::currentSecsSinceEpoch());
    currentRecord.optType = operation;
    currentRecord.money = cardImage.balance();
    startWriteChain(operation);
}

void MainWindow::on_pushButton_deduct_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    const auto isWallet = [this] { return cardKind == KindIssued && cardImage.cardType() == WalletCard; };
    if (!isWallet()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡类型不对."), MessageOk, true);
        return;
    }
    if (InputDialog::showInputDialog(this, InputDialog::InputDeduct, true) != 0)
        return;
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (!isWallet()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡类型不对."), MessageOk, true);
        return;
    }

    const qint64 amount = parseAmount(InputDialog::inputValue);
    if (amount <= 0 || amount > qint64(cardImage.balance())) {
        MyMessageBox::showMessageBox(this, QStringLiteral("扣款金额不对."), MessageOk, true);
        return;
    }
    currentRecord.pararm = QString::number(-amount);
    cardImage.setBalance(cardImage.balance() - quint32(amount));
    appendLog(QStringLiteral("正在扣款，请勿移动卡片."));
    currentRecord.optTime = formatCardTime(QDateTime::currentSecsSinceEpoch());
    currentRecord.optType = Deduct;
    currentRecord.money = cardImage.balance();
    startWriteChain(Deduct);
}

void MainWindow::on_pushButton_unlock_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (cardKind == KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("请先发卡."), MessageOk, true);
        return;
    }
    if (cardImage.cardStatus() != StatusLocked) {
        MyMessageBox::showMessageBox(this, QStringLiteral("卡状态正常."), MessageOk, true);
        return;
    }
    cardImage.setCardStatus(StatusNormal);
    appendLog(QStringLiteral("正在解锁，请勿移动卡片."));
    currentRecord.optTime = formatCardTime(QDateTime::currentSecsSinceEpoch());
    currentRecord.optType = Unlock;
    currentRecord.money = cardImage.balance();
    startWriteChain(Unlock);
}

void MainWindow::on_pushButton_clear_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (cardKind == KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("该卡是新卡."), MessageOk, true);
        return;
    }
    cardImage.clear();
    currentRecord.optTime = formatCardTime(QDateTime::currentSecsSinceEpoch());
    currentRecord.optType = Cancel;
    appendLog(QStringLiteral("正在注销，请勿移动卡片."));
    startWriteChain(Cancel);
}

void MainWindow::on_pushButton_password_clicked()
{
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (cardKind == KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("请先发卡."), MessageOk, true);
        return;
    }
    if (InputDialog::showInputDialog(this, InputDialog::InputPassword, true) != 0)
        return;
    if (refuseWhileWriting() || !checkCardRead())
        return;
    if (cardKind == KindNew) {
        MyMessageBox::showMessageBox(this, QStringLiteral("请先发卡."), MessageOk, true);
        return;
    }

    const QByteArray password = InputDialog::inputValue.toLatin1();
    if (password.isEmpty()) {
        cardImage.setUsePassword(false); // the old password bytes stay on the card
    } else {
        cardImage.setUsePassword(true);
        cardImage.setCardPasswordBytes(password.left(CardImage::kCardPasswordSize));
    }
    appendLog(QStringLiteral("正在修改密码，请勿移动卡片."));
    startWriteChain(ChangePassword);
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
        ui->checkBox_usepaswd->setChecked(false);
        ui->checkBox_usepaswd->setEnabled(false);
        ui->checkBox_autoid->setEnabled(false);
        ui->lineEdit_cardID->setMaxLength(kManagerSegmentLength);
    } else {
        ui->label_15->setText(QStringLiteral("当前余额:"));
        ui->checkBox_usepaswd->setEnabled(true);
        ui->pushButton_charger->setText(QStringLiteral("充值"));
        ui->label_21->setText(QStringLiteral("卡号:"));
        ui->checkBox_autoid->setEnabled(true);
        ui->lineEdit_cardID->setMaxLength(kCardIdMaxLength);
    }
}
