#pragma once

// What the command line asks for. Qt's own options (-platform, -style, ...)
// are left to QApplication.

#include <QString>
#include <QStringList>

namespace app {

struct CommandLine {
    // Switch, SwitchAll and Status ask the running panel.
    enum class Action { Run, Check, Switch, SwitchAll, Status, ImportKey, Help, Version, Error };

    Action action = Action::Run;
    QString configFile; // empty: the usual settings file
    QString keyFile;    // for ImportKey
    int device = 0;     // for Switch: 1..4
    bool on = false;    // for Switch and SwitchAll
    QString error;      // for Error: what was wrong
    QString help;       // the usage text

    // Exit status for Help, Version and Error.
    int exitStatus() const { return action == Action::Error ? 2 : 0; }
};

// `arguments` starts with the program's name, as argv does.
CommandLine parseCommandLine(const QStringList &arguments);

} // namespace app
