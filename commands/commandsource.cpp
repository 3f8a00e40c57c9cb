#include "commands/commandsource.h"

#include "commands/commandtable.h"
#include "commands/logging.h"

namespace commands {

void CommandSource::beginMessage(const QString &senderAddress, const QString &authenticationResults)
{
    if (m_signatures) {
        m_signed = m_signatures->judge(m_facts ? &*m_facts : nullptr);
        m_facts.reset();
        m_messageFromStranger = !m_signed.mayCommand;
        m_whyStranger = m_signed.reason;
        return;
    }
    const SenderCheck check = m_senders.check(senderAddress, authenticationResults);
    m_messageFromStranger = !check.mayCommand;
    m_whyStranger = check.reason;
}

void CommandSource::setMailText(Field field, const QString &text)
{
    Slot &s = slot(field);
    s.command = findCommand(text, std::nullopt);
    s.fromStranger = m_messageFromStranger;
    s.carriedOut = false;
    s.signedAt = 0;
    if (m_signatures && !s.fromStranger && s.command) {
        // Text the signature does not cover never commands: the subject
        // outside the signed part, a body beside it.
        const std::optional<QString> &covered = field == Field::Subject ? m_signed.subject : m_signed.body;
        if (!covered || *covered != text) {
            s.fromStranger = true;
            qCWarning(lcCommands).noquote() << "ignoring" << text.left(40) << "- the"
                                            << (field == Field::Subject ? "subject" : "message")
                                            << "is not in the signed part";
            return;
        }
        s.signedAt = m_signed.created;
    }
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
    s.signedAt = 0;
}

bool CommandSource::firstRun(Field field)
{
    Slot &s = slot(field);
    if (s.carriedOut)
        return false;
    s.carriedOut = true;
    // From now on a mail signed at that time or before is a replay.
    if (s.signedAt && m_signatures)
        m_signatures->carriedOut(s.signedAt);
    return true;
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
