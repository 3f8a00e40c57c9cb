#include "commands/commandsource.h"

#include "commands/commandtable.h"
#include "commands/logging.h"

namespace commands {

void CommandSource::beginMessage(const QString &senderAddress, const QString &authenticationResults)
{
    const SenderCheck check = m_senders.check(senderAddress, authenticationResults);
    m_messageFromStranger = !check.mayCommand;
    m_whyStranger = check.reason;
}

void CommandSource::setMailText(Field field, const QString &text)
{
    Slot &s = slot(field);
    s.command = findCommand(text, std::nullopt);
    s.fromStranger = m_messageFromStranger;
    // Only worth a line when a stranger's text would have commanded.
    if (s.fromStranger && s.command)
        qCWarning(lcCommands).noquote() << "ignoring" << text.left(40) << "-" << m_whyStranger;
}

void CommandSource::setPanelText(Field field, const QString &text)
{
    Slot &s = slot(field);
    s.command = findCommand(text, std::nullopt);
    s.fromStranger = false;
}

const Command *CommandSource::command() const
{
    const Command *first = nullptr;
    for (const Slot &s : m_fields) {
        // Rows of one table: the lower address is the earlier row.
        if (!s.fromStranger && s.command && (!first || s.command < first))
            first = s.command;
    }
    return first;
}

} // namespace commands
