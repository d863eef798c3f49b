#ifndef CARDFORMFIT_H
#define CARDFORMFIT_H

namespace Ui {
class MainWindow;
}

// Widens every field of the card form for the longest value it can show, in the form's font.
// Call it once the length limits are set.
void reserveCardFieldWidths(Ui::MainWindow *ui);

#endif // CARDFORMFIT_H
