#pragma once

// The command words that e-mail (or the operator) can write into the subject
// or message field, tested in table order. A field commands only when its
// whole content equals the word: no trimming, no case folding.

#include <QString>

#include <array>
#include <optional>

namespace commands {

enum class Action { DeviceOn, DeviceOff, Status };

struct Command {
    const char *text;
    Action action;
    int device; // 1..4, unused for Status
};

inline constexpr std::array<Command, 9> kCommands{{
    {"device1 on", Action::DeviceOn, 1},
    {"device2 on", Action::DeviceOn, 2},
    {"device3 on", Action::DeviceOn, 3},
    {"device4 on", Action::DeviceOn, 4},
    {"device1 off", Action::DeviceOff, 1},
    {"device2 off", Action::DeviceOff, 2},
    {"device3 off", Action::DeviceOff, 3},
    {"device4 off", Action::DeviceOff, 4},
    {"status", Action::Status, 0},
}};

// Returns the first row that either field equals. A field given as nullopt
// matches nothing (its text may not command).
const Command *findCommand(const std::optional<QString> &subject,
                           const std::optional<QString> &message);

} // namespace commands
