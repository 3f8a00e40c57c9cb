/*
 * Looks field texts up row by row, so an earlier row matching the message beats a later one
 * matching the subject.
 */
#include "commands/commandtable.h"

namespace commands {

const Command *findCommand(const std::optional<QString> &subject,
                           const std::optional<QString> &message)
{
    for (const Command &command : kCommands) {
        const QLatin1StringView word(command.text);
        if ((subject && *subject == word) || (message && *message == word))
            return &command;
    }
    return nullptr;
}

} // namespace commands
