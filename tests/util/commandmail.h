#pragma once

// Command mails from the operator, and the codes they write: each command
// in turn changes one device, so each writes one code, and the codes
// written are the walk's record, in mail order.

#include "util/panel.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QStringList>

namespace testutil {

inline const QStringList kCommands{"device1 on",  "device2 on",  "device3 on",  "device4 on",
                                   "device1 off", "device2 off", "device3 off", "device4 off"};
inline const QByteArray kCodes("abcd1234");

inline QByteArray commandMail(const QString &subject)
{
    return QStringLiteral("From: %1\r\nTo: panel@example.org\r\nSubject: %2\r\nMessage-ID: <%3@test>\r\n\r\nx\r\n")
        .arg(kOperatorAddress, subject)
        .arg(QRandomGenerator::global()->generate64())
        .toUtf8();
}

// The codes of the first `count` commands of kCommands, in order.
inline QByteArray codes(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += kCodes[i % kCodes.size()];
    return out;
}

} // namespace testutil
