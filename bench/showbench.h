#pragma once

// What showing one huge message costs the window: the time to show its
// fields and the latency of the clicks that follow, on the real window
// with an in-memory inbox.

#include <QString>

#include <vector>

namespace bench {

struct ShowFigures {
    QString what;      // the message shown
    double showMs = 0; // the tick that shows it, painted
    double clickP50Ms = 0, clickMaxMs = 0; // click -> code, painted, after the showing
    double clickDuringMs = 0; // click -> code for a click that comes as the tick begins
    qsizetype shownChars = 0; // what the subject or message field holds, the longer
    bool cutSaid = false;     // the field says the text was cut
};

std::vector<ShowFigures> measureHugeShowing();

} // namespace bench
