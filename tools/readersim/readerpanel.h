#ifndef READERPANEL_H
#define READERPANEL_H

// A window over a ReaderSimulator for training without hardware: cards on and off the field,
// dumps, the card's memory as the station leaves it, and switches for line faults.

#include <QByteArray>
#include <QWidget>

class ReaderSimulator;

namespace Ui {
class ReaderPanel;
}

class ReaderPanel : public QWidget
{
    Q_OBJECT

public:
    // The station uses sectors baseSector to baseSector + 2; portPath is what its operator types.
    ReaderPanel(ReaderSimulator *simulator, const QString &portPath, int baseSector,
                QWidget *parent = nullptr);
    ~ReaderPanel() override;

private:
    void copyPortPath();
    void placeNewCard();
    void placeChosenCard();
    void loadDump();
    void saveDump();
    void applyDelay();
    void refresh();
    void showCard(const QByteArray &dump);
    QByteArray chosenSerial() const;
    bool isStationSector(int sector) const;

    Ui::ReaderPanel *m_ui;
    ReaderSimulator *m_simulator;
    int m_baseSector;
};

#endif // READERPANEL_H
