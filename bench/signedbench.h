#pragma once

// What checking a signed mail costs: one message's check on the inbox
// worker, by format, with keys and mails made as the tests make them; and
// the window's judgement of what the worker found, which is all the tick
// does more with signed mail.

#include <QString>

#include <vector>

namespace bench {

struct SignedFigures {
    QString what;
    double p50Ms = 0, maxMs = 0;
    bool good = false; // every check found the signature good
};

std::vector<SignedFigures> measureSignedMail();

} // namespace bench
