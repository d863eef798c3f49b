#ifndef SHIFTTOTALS_H
#define SHIFTTOTALS_H

#include "cashtotals.h"

// A shift's totals with every operation code and card type, in hundredths as the totals statement
// gives them: what the export's and the daily report's tests write out and read back.
inline CashTotals shiftTotals()
{
    return cashTotalsFromGroups({{1, 0x11, 2, 15000, 15000},
                                 {1, 0x12, 1, 0, 0},
                                 {1, 0x13, 1, 150, 150},
                                 {2, 0x11, 6, 7100, 0},
                                 {3, 0x11, 2, -750, 0},
                                 {4, 0x11, 1, 0, 0},
                                 {5, 0x11, 1, 123, 0},
                                 {6, 0x11, 1, 0, 5000},
                                 {6, 0x12, 1, 0, 0},
                                 {7, 0x13, 1, 200, 200},
                                 {19, 0x11, 1, 999, 0}});
}

#endif // SHIFTTOTALS_H
