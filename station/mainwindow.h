#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "cardimage.h"
#include "m1cardresponse.h"
#include "operationrecord.h"

#include <QByteArray>
#include <QMainWindow>
#include <QSerialPort>
#include <QString>

namespace Ui {
class MainWindow;
}

class CardReader;
class DatabaseHelper;
class QCloseEvent;
class QTimer;
class RecordDialog;

// The station's working window: port panel, card form and log pane. It drives the card read
// chain and the write chain on the 10 ms ticks of cardTimer, one reader request at a time.
//
// The card-flow state is protected so that end-to-end tests can look at it from a subclass;
// nothing else is meant to touch it.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum CardMode : quint8
    {
        ModeRead = 0,
        ModeWrite = 1
    };
    enum CardKind : quint8
    {
        KindNone = 0,
        KindNew = 1,
        KindIssued = 2
    };
    // The verify or write request that is outstanding; selects the step its reply leads to.
    enum PendingRequest
    {
        PendingNone = 0,
        PendingVerifyTransport = 2,
        PendingVerifyCardKey = 3,
        PendingTrailer = 4,
        PendingDataBlock = 6
    };
    enum CardResult : quint8
    {
        ResultOk = 0,
        ResultFailed = 1,
        ResultTooManyRounds = 3
    };

    static constexpr int kCardTickMs = 10;
    static constexpr int kReplyTimeoutMs = 500;
    static constexpr int kReadReplyTimeoutMs = 800; // read-serial and read-block requests
    static constexpr int kFindIntervalMs = 500;
    static constexpr int kMaxFindRounds = 2;    // a third round without conclusion gives up
    static constexpr int kMaxWriteAttempts = 2; // attempts 0..2, the fourth one gives up

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Stamps text with "hh:mm:ss|" and appends it to the log pane; text holds the stamped line.
    void appendLog(QString &text);
    void appendLog(const QString &text);

    void refreshPortList();
    void enterIssuingMode();
    void leaveIssuingMode();
    void resetCardForm();

    // False when neither userconfig.ini nor the installation file supplies a seed key; the
    // window then refuses to read or write cards rather than key them with an empty key.
    bool hasSeedKey() const { return seedKeyConfigured; }
    // False when base_sector puts a data sector outside the reader's sector numbers 0 to 255;
    // the window then sends no request at all rather than reach other sectors by wrap-around.
    bool hasUsableSectors() const { return sectorsUsable; }

protected:
    void closeEvent(QCloseEvent *event) override;

    void runReadStep();
    void runWriteStep();
    void showNewCard();
    void showIssuedCard();
    void concludeWrite();
    // Ends a running write chain as failed, at once (the port is gone).
    void abandonWrite();
    // The checks every operation makes before it asks anything; false after a message.
    bool refuseWhileWriting();
    bool checkCardRead();
    void startWriteChain(quint8 operation);
    // The key A that issue and cancel put into the trailers.
    QByteArray newSectorKey() const;
    QString serialText() const;
    qint64 nowMs() const;

    // Station settings, read once while the window is built.
    QByteArray seedKey;    // 16 bytes of AES key material
    QByteArray operatorId; // at most 10 bytes of text, then a zero byte (11 bytes)
    int baseSector = 6;
    int passwordSector = 6;
    int holderSector = 7;
    int purseSector = 8;
    bool seedKeyConfigured = false;
    bool sectorsUsable = true;
    int configuredBaseSector = 6; // base_sector as the file gave it, for the operator's message

    // Card-flow state.
    int cardStep = 0;
    quint8 cardMode = ModeRead;
    quint8 optType = 0;
    int pendingRequest = PendingNone;
    quint8 cardResult = ResultOk;
    quint8 cardKind = KindNone;
    bool cardPresent = false;
    QByteArray cardSerial; // 4 bytes
    QByteArray cardKey;    // 6 bytes, key A of the data sectors
    quint8 curSector = 0;
    quint8 curBlock = 0;
    qint64 lastFindMs = 0; // steady clock
    M1CardResponse lastResponse;
    CardImage cardImage;
    QByteArray autoCardNumber; // 8 bytes, big-endian
    QByteArray trailerBlock;   // 16 bytes
    OperationRecord currentRecord;
    int findRounds = 0;
    int writeAttempts = 0;
    // Issue and cancel: this sector is being verified with the key its trailer is being changed
    // to, because an earlier attempt may have written that trailer before its reply was lost.
    bool verifyWithNewKey = false;

    Ui::MainWindow *ui;
    RecordDialog *childDialog = nullptr;
    CardReader *reader = nullptr;
    QTimer *cardTimer = nullptr;
    QTimer *waitTimer = nullptr;
    DatabaseHelper *database = nullptr;

private slots:
    void handleSerialError(QSerialPort::SerialPortError error);
    void dialog_closed();
    void onCardTimeout();
    void onWaitTimeout();
    void slots_M1_FindCardFinish(M1CardResponse response);
    void slots_M1_ReadSerialIdFinish(M1CardResponse response);
    void slots_M1_VerifyKeyAFinish(M1CardResponse response);
    void slots_M1_VerifyKeyBFinish(M1CardResponse response);
    void slots_M1_ReadSectorFinish(M1CardResponse response);
    void slots_M1_WriteSectorFinish(M1CardResponse response);
    void slots_M1_ModifyKeyAFinish(M1CardResponse response);
    void on_pushButton_opencom_clicked();
    void on_pushButton_refresh_clicked();
    void on_actionstopCard_triggered();
    void on_actionreadRecord_triggered();
    void on_actionquit_triggered();
    void on_pushButton_charger_clicked();
    void on_pushButton_deduct_clicked();
    void on_pushButton_unlock_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_sendcard_clicked();
    void on_checkBox_usepaswd_toggled(bool checked);
    void on_radioButton_author_toggled(bool checked);
    void on_radioButton_wallet_toggled(bool checked);
    void on_radioButton_manager_toggled(bool checked);
    void on_actioncardinfo_triggered();
    void on_actionabout_triggered();
    void on_actionsetpassword_triggered();
    void on_pushButton_clear_clicked();
    void on_pushButton_password_clicked();

private:
    void readSettings();
};

#endif // MAINWINDOW_H
