#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "readerbackend.h"
#include "recordstore.h"
#include "stationsettings.h"

#include <QMainWindow>
#include <QString>

namespace Ui {
class MainWindow;
}

class CardFlow;
class CardRestore;
class CardReader;
class PcscReader;
class PcscWatch;
class QCloseEvent;
class QTimer;
class RecordDialog;

// The station's working window: port panel, card form and log pane. It checks what the operator
// typed for each operation, hands the operation to its CardFlow and shows what the flow reports.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Stamps text with "hh:mm:ss|" and appends it to the log pane; text holds the stamped line.
    void appendLog(QString &text);
    void appendLog(const QString &text);

    void refreshPortList();
    // The one PC/SC reader listed is chosen when no port was remembered.
    void preselectOnlyReader(bool nothingRemembered);
    void enterIssuingMode();
    void leaveIssuingMode();
    void resetCardForm();

    // False when neither userconfig.ini nor the installation file supplies a seed key; the
    // window then refuses to read or write cards rather than key them with an empty key.
    bool hasSeedKey() const;
    // False when base_sector puts a data sector outside the reader's sector numbers 0 to 255;
    // the window then sends no request at all rather than reach other sectors by wrap-around.
    bool hasUsableSectors() const;
    // The journal's open and unresolved entries have been counted in the pane since the start.
    bool startCountsShown() const { return countsShown; }

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void handleReaderError(ReaderError error);
    // The port panel's list follows readers coming and going; a reader that went away while open
    // is opened again when it is back.
    void followReaders();
    void showStoreState(RecordStore::State state);
    void dialog_closed();
    void on_pushButton_opencom_clicked();
    void on_pushButton_refresh_clicked();
    void on_comboBox_port_currentTextChanged(const QString &text);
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
    StationSettings readSettings(bool *seedKeyConfigured);
    void showNewCard();
    void countOpenWrites();
    void showIssuedCard();
    // Manager cards take a 6-digit authentication segment, all others up to 16 digits; a card
    // that was read keeps its number as read.
    void applyCardIdLimit();
    // The checks every operation makes before it asks anything; false after a message.
    bool refuseWhileWriting();
    bool checkCardRead();
    // After an input dialog: the card read when the button was pressed is still the one read.
    bool sameCardAfterDialog(const QByteArray &serial);

    Ui::MainWindow *ui;
    RecordDialog *childDialog = nullptr;
    CardReader *reader = nullptr;
    PcscReader *pcscReader = nullptr;
    PcscWatch *pcscWatch = nullptr;
    QTimer *readerWatchTimer = nullptr;
    quint64 seenReaderChanges = 0;
    QString awaitedReader;                 // the PC/SC reader to open again when it is back
    ReaderBackend *activeReader = nullptr; // the one the port panel opened last, the flow's
    CardFlow *cardFlow = nullptr;
    CardRestore *cardRestore = nullptr; // the cash desk's hold on the card on the reader
    RecordStore *store = nullptr;
    bool journalCounted = false;
    bool countsShown = false;
    bool unusableShown = false;
};

#endif // MAINWINDOW_H
