#ifndef FORMFIT_H
#define FORMFIT_H

namespace Ui {
class MainWindow;
}

// Widens the main window's fields for the longest values they can show, in the form's font:
// every card field once, the port box whenever its entries change. Call it once the length
// limits are set.
void fitFormToTexts(Ui::MainWindow *ui);

#endif // FORMFIT_H
