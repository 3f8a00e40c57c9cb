#pragma once

// What the command line asks for. Qt's own options (-platform, -style, ...)
// are left to QApplication.

#include <QString>
#include <QStringList>

namespace app {

// How the program ends, by cause, for scripts to tell apart.
inline constexpr int kExitDone = 0;
inline constexpr int kExitNoPanel = 1;  // none runs on those settings, or it cannot be reached
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRefused = 3;  // the panel would not do it now
inline constexpr int kExitTimedOut = 4; // --wait

struct CommandLine {
    // Switch, SwitchAll, Status and Wait ask the running panel.
    enum class Action { Run, Check, Switch, SwitchAll, Status, Wait, ImportKey, Help, Version, Error };

    Action action = Action::Run;
    QString configFile; // empty: the usual settings file
    QString keyFile;    // for ImportKey
    int device = 0;     // for Switch and Wait: 1..4
    bool on = false;    // for Switch, SwitchAll and Wait
    bool json = false;  // for Status
    int timeoutMs = -1; // for Wait: -1 waits as long as the panel runs
    QString error;      // for Error: what was wrong
    QString help;       // the usage text

    // Exit status for Help, Version and Error.
    int exitStatus() const { return action == Action::Error ? kExitUsage : kExitDone; }
};

// `arguments` starts with the program's name, as argv does.
CommandLine parseCommandLine(const QStringList &arguments);

} // namespace app
