#pragma once

// Whose text stands in the subject and message fields. A mail's text
// commands only when its sender may; a stranger's text stays powerless for
// as long as it stands in its field, also in the later runs of the
// interpreter (the clear, a hand switch). What the operator types or the
// program writes always commands. Each text is looked up in the command
// table once, as it enters its field.

#include "commands/senderpolicy.h"
#include "commands/signedcommands.h"

#include <QString>

#include <array>
#include <memory>
#include <utility>

namespace commands {

struct Command;

enum class Field { Subject, Message };

class CommandSource {
public:
    explicit CommandSource(SenderPolicy senders, std::shared_ptr<SignedCommands> signatures = {})
        : m_senders(std::move(senders)), m_signatures(std::move(signatures))
    {
    }

    // The signature of the message begun next; with signed commands on, it
    // alone decides, and only the texts it covers command.
    void setSignature(const mail::SignatureFacts *facts) { m_facts = facts ? std::optional(*facts) : std::nullopt; }

    // The message whose fields come next.
    void beginMessage(const QString &senderAddress, const QString &authenticationResults);
    // The field now holds the text of the message begun last. A stranger's
    // text that would have commanded is logged, with why, each time it is shown.
    void setMailText(Field field, const QString &text);
    // The field now holds what the operator typed or the program wrote.
    void setPanelText(Field field, const QString &text);

    // What the two fields command, the first in table order, and the field
    // it stands in; nullptr for nothing.
    const Command *command(Field *field = nullptr) const;
    bool fromStranger(Field field) const { return slot(field).fromStranger; }
    // True the first time the command in the field is carried out since its
    // text entered the field: each run of the interpreter carries it out again.
    bool firstRun(Field field);

private:
    struct Slot {
        const Command *command = nullptr; // what the text would command
        bool fromStranger = false;
        bool carriedOut = false;
        qint64 signedAt = 0; // the command's signature was made then
    };
    Slot &slot(Field field) { return m_fields[field == Field::Subject ? 0 : 1]; }
    const Slot &slot(Field field) const { return m_fields[field == Field::Subject ? 0 : 1]; }

    SenderPolicy m_senders;
    std::shared_ptr<SignedCommands> m_signatures;
    std::optional<mail::SignatureFacts> m_facts;
    SignedVerdict m_signed;
    bool m_messageFromStranger = false;
    QString m_whyStranger;
    std::array<Slot, 2> m_fields;
};

} // namespace commands
