#pragma once

// Another dovrask process talking to the panel that runs on a settings
// file, over the session bus: a second start, --switch, --all, --status,
// --wait, and --check beside a running panel.

#include <QDBusConnection>
#include <QString>

class QTextStream;

namespace app {

struct CommandLine;
struct PanelIdentity;

// Long enough for a panel still in its start-up (which waits up to 4 s for
// the first message) to answer.
inline constexpr int kPanelCallTimeoutMs = 8000;

// A second start on the same settings: asks the panel (process `pid`, 0
// when not known) to raise its window. 0 when it did; else 1, with one line
// naming the running panel.
int raiseRunningPanel(const PanelIdentity &identity, qint64 pid, QDBusConnection bus, QTextStream &out,
                      QTextStream &errors);

// --switch, --all, --status and --wait: kExitDone when the panel did it,
// else the status for the cause (commandline.h), with one line.
int askRunningPanel(const CommandLine &line, QTextStream &out, QTextStream &errors);

// The serial port of the panel running on these settings, as it reports it.
struct RunningPort {
    bool answered = false;
    QString serialPort;
    QString problem; // empty while it takes codes
};
RunningPort askRunningPort(const PanelIdentity &identity);

} // namespace app
