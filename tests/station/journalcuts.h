#ifndef JOURNALCUTS_H
#define JOURNALCUTS_H

// Cards taken away in the middle of a write, the station restarted on the same working folder,
// and what the write journal holds meanwhile: shared by the journal's end-to-end tests.

#include "stationfixture.h"

#include "frame.h"

#include <QRadioButton>
#include <QSqlError>


// One row of table PendingWrite, read over a read-only connection of the test's own.
struct JournalRow
{
    QString phyId;
    int optType = 0;
    QString state;
};

inline QList<JournalRow> journalRows(const StationFixture &fx)
{
    QList<JournalRow> rows;
    onSqliteFile(fx.dbFile(), QStringLiteral("journal-test-readback"), true, [&rows](QSqlDatabase &db) {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("select phyId, optType, state from PendingWrite order by id")))
            qWarning() << "journal not read back:" << query.lastError().text();
        while (query.next())
            rows << JournalRow{query.value(0).toString(), query.value(1).toInt(), query.value(2).toString()};
    });
    return rows;
}

// Runs one statement on the station's database over a connection of the test's own, as an
// administrator (or a fault) would behind the station's back.
inline bool execOnDatabase(const StationFixture &fx, const QString &statement)
{
    bool ok = false;
    onSqliteFile(fx.dbFile(), QStringLiteral("journal-test-admin"), false, [&](QSqlDatabase &db) {
        QSqlQuery query(db);
        ok = query.exec(statement);
        if (!ok)
            qWarning() << statement << query.lastError().text();
    });
    return ok;
}

// A table that refuses every new row, while the rest of the database works on.
inline bool refuseInserts(const StationFixture &fx, const QString &table)
{
    return execOnDatabase(fx, QStringLiteral("create trigger refuse_%1 before insert on %1 "
                                             "begin select raise(abort, 'refused by test'); end")
                                  .arg(table));
}
inline bool acceptInserts(const StationFixture &fx, const QString &table)
{
    return execOnDatabase(fx, QStringLiteral("drop trigger refuse_%1").arg(table));
}

// The station closed and started again on the same working folder and reader; the card stays
// wherever it is. The port is not opened yet, so the start-up pane can be checked first.
inline void restartStation(StationFixture &fx)
{
    fx.window.reset();
    fx.window = std::make_unique<MainWindow>();
    fx.window->show();
    // The store answers on its own thread: the start-up counts come a moment later.
    runUntil([&] { return fx.window->startCountsShown(); }, kCardReadTimeoutMs);
}

// What a card's three data sectors hold: the seven data blocks and the three trailers.
struct CardPicture
{
    QByteArray data;
    QByteArray trailers;

    QString text() const { return hexLines(data) + QStringLiteral("\ntrailers:\n") + hexLines(trailers); }
};

inline CardPicture pictureOf(const CardImage &image, const QByteArray &trailerKey)
{
    return {dataBlocks(image), buildTrailer(trailerKey).repeated(CardImage::kSectorCount)};
}
inline CardPicture pictureOnCard(const StationFixture &fx, const QByteArray &serial4)
{
    const CardImage image = CardImage::fromBytes(StationFixture::dataSectors(fx.simulator.cardDump(serial4)));
    QByteArray trailers;
    for (int sector = 0; sector < CardImage::kSectorCount; ++sector)
        trailers += image.block(sector, CardImage::kTrailerBlock);
    return {dataBlocks(image), trailers};
}
inline CardPicture factoryPicture()
{
    return pictureOf(CardImage(), transportKey());
}

// Takes the card away at a chosen request of the next write or repair; disarmed when destroyed.
class CardCut
{
public:
    explicit CardCut(StationFixture &fx) : fx(fx) {}
    CardCut(const CardCut &) = delete;
    CardCut &operator=(const CardCut &) = delete;

    // Away as soon as the occurrence-th request cmd reaches the reader, before it is carried out.
    void beforeRequest(quint8 cmd, int occurrence)
    {
        auto seen = std::make_shared<int>(0);
        QObject::connect(&fx.simulator, &ReaderSimulator::requestReceived, &context,
                         [this, cmd, occurrence, seen](quint8 got) {
                             if (got == cmd && ++*seen == occurrence && !cut) {
                                 fx.simulator.removeCard();
                                 cut = true;
                             }
                         });
    }

    // Away right after the occurrence-th request cmd is carried out; its reply is still sent
    // unless dropReply.
    void afterRequest(quint8 cmd, int occurrence, bool dropReply)
    {
        auto received = std::make_shared<int>(0);
        auto handled = std::make_shared<int>(0);
        if (dropReply) {
            QObject::connect(&fx.simulator, &ReaderSimulator::requestReceived, &context,
                             [this, cmd, occurrence, received](quint8 got) {
                                 if (got == cmd && ++*received == occurrence)
                                     fx.simulator.dropReplies(1);
                             });
        }
        QObject::connect(&fx.simulator, &ReaderSimulator::requestHandled, &context,
                         [this, cmd, occurrence, handled](quint8 got) {
                             if (got == cmd && ++*handled == occurrence && !cut) {
                                 fx.simulator.removeCard();
                                 cut = true;
                             }
                         });
    }

    // Away right after the count-th request (key check or block write) that the station sends
    // while writing, a repair included.
    void afterWriteRequests(int count)
    {
        auto handled = std::make_shared<int>(0);
        QObject::connect(&fx.simulator, &ReaderSimulator::requestHandled, &context,
                         [this, count, handled](quint8 got) {
                             if (cut || !fx.window || fx.flow()->mode() != CardFlow::ModeWrite)
                                 return;
                             if (got != CmdVerifyKeyA && got != CmdWriteSector)
                                 return;
                             if (++*handled == count) {
                                 fx.simulator.removeCard();
                                 cut = true;
                             }
                         });
    }

    bool done() const { return cut; }

private:
    StationFixture &fx;
    QObject context;
    bool cut = false;
};

// A wallet issue with every field the form asks for.
inline void fillWalletIssue(StationFixture &fx, const QString &cardNumber = QStringLiteral("100300"))
{
    fx.window->findChild<QRadioButton *>(QStringLiteral("radioButton_wallet"))->setChecked(true);
    fx.edit("lineEdit_name")->setText(QStringLiteral("王五"));
    fx.edit("lineEdit_phone")->setText(QStringLiteral("13800001111"));
    fx.edit("lineEdit_identyNum")->setText(QStringLiteral("440101199001011234"));
    fx.edit("lineEdit_cardID")->setText(cardNumber);
    fx.edit("lineEdit_cur_money")->setText(QStringLiteral("20"));
}

// Answers the next message box, also one shown after an input dialog; its text, or empty while
// none has shown.
inline std::shared_ptr<QString> watchMessageBox()
{
    auto shown = std::make_shared<QString>();
    whenDialogShown<MyMessageBox>(
        [shown](MyMessageBox *box) {
            *shown = box->text();
            pressDialogAnswer(box, AnswerOk);
        },
        kCardWriteTimeoutMs);
    return shown;
}

#endif // JOURNALCUTS_H
