#pragma once

// The mail client facility as the panel uses it: a session, an inbox list
// addressed by index, one current inbox message whose fields can be read,
// and one outgoing message that is composed, filled and sent.
//
// Every call returns at once with what the facility already holds; the
// network, if any, is the facility's own business.

#include <QString>
#include <QtGlobal>

namespace mail {

struct SignatureFacts;

class MailFacility {
public:
    virtual ~MailFacility() = default;

    virtual void signOn() = 0;
    // 0 while there is no session.
    virtual qint32 sessionId() const = 0;
    virtual void signOff() = 0;
    virtual void useSession(qint32 sessionId) = 0;

    // Rebuilds the inbox list; message 0 becomes current if there is one.
    virtual void fetch() = 0;
    virtual int messageCount() const = 0;
    virtual void select(int index) = 0;
    virtual QString recipientAddress() const = 0;
    virtual QString subject() const = 0;
    virtual QString sender() const = 0;
    virtual QString body() const = 0;
    // The topmost Authentication-Results header, empty when there is none.
    virtual QString authenticationResults() const = 0;
    // Moves the walk past every message in the inbox now, so that only mail
    // that comes later is shown; returns how many it passed.
    virtual int walkPastPresent() = 0;
    // The current message's signature, where signatures are checked.
    virtual const SignatureFacts *signature() const { return nullptr; }

    // The outgoing message is separate: reads keep returning the inbox message.
    virtual void compose() = 0;
    virtual void setRecipientAddress(const QString &address) = 0;
    virtual void setSubject(const QString &subject) = 0;
    virtual void setBody(const QString &body) = 0;
    // False when the recipient cannot be delivered to; the message is then not sent.
    virtual bool resolveRecipient() = 0;
    virtual void send() = 0;
};

} // namespace mail
