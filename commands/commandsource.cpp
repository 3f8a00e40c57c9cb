/*
 * Keeps, for each of the two fields, the command its text matches and whether a stranger sent it.
 * beginMessage() must come before the setMailText() calls of its message, because they copy the
 * verdict it leaves. command() then chooses between the fields.
 */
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
    // Copied into the slot, so a later beginMessage() leaves text already standing unchanged.
    s.fromStranger = m_messageFromStranger;
    s.carriedOut = false;
    // Only worth a line when a stranger's text would have commanded.
    if (s.fromStranger && s.command)
        qCWarning(lcCommands).noquote() << "ignoring" << text.left(40) << "-" << m_whyStranger;
}

void CommandSource::setPanelText(Field field, const QString &text)
{
    Slot &s = slot(field);
    s.command = findCommand(text, std::nullopt);
    s.fromStranger = false;
    s.carriedOut = false;
}

const Command *CommandSource::command(Field *field) const
{
    const Command *first = nullptr;
    // With "status" as subject and "device2 on" as message, the message wins, its row being
    // earlier; on equal rows the subject stays.
    for (const Field f : {Field::Subject, Field::Message}) {
        const Slot &s = slot(f);
        // Rows of one table: the lower address is the earlier row.
        if (!s.fromStranger && s.command && (!first || s.command < first)) {
            first = s.command;
            if (field)
                *field = f;
        }
    }
    return first;
}

} // namespace commands
