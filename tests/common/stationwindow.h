#ifndef STATIONWINDOW_H
#define STATIONWINDOW_H

#include "mainwindow.h"

// Opens the card-flow state to the tests.
class StationWindow : public MainWindow
{
public:
    using MainWindow::autoCardNumber;
    using MainWindow::baseSector;
    using MainWindow::cardImage;
    using MainWindow::cardKind;
    using MainWindow::cardMode;
    using MainWindow::cardPresent;
    using MainWindow::cardResult;
    using MainWindow::cardSerial;
    using MainWindow::cardStep;
    using MainWindow::currentRecord;
    using MainWindow::MainWindow;
    using MainWindow::operatorId;
    using MainWindow::optType;
    using MainWindow::pendingRequest;
    using MainWindow::reader;
    using MainWindow::seedKey;
    using MainWindow::writeAttempts;
};

#endif // STATIONWINDOW_H
