#pragma once

// The panel's mail client: an inbox on a Maildir or an IMAP server, an
// outbox delivered by sendmail or SMTP. Every call made by the window
// returns at once with what the client already holds; a worker thread
// keeps the inbox connection, follows the count and fetches ahead the
// message the reader shows next; another delivers the outbox, so that
// neither ever waits for the other.

#include "mail/mailfacility.h"
#include "mail/mailsettings.h"
#include "mail/message/messagefields.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace mail {

struct InboxState;
struct OutboxState;
struct SharedState;
class InboxWorker;
class MessageVerifier;
struct SignatureFacts;
class OutboxWorker;

class MailClient final : public MailFacility {
public:
    explicit MailClient(MailSettings settings, InboxSourceFactory sources = {});
    ~MailClient() override;

    // The address acknowledgments are sent from.
    QString ownAddress() const;

    void signOn() override;
    qint32 sessionId() const override;
    void signOff() override;
    void useSession(qint32) override {}

    void fetch() override;
    int messageCount() const override { return m_count; }
    void select(int index) override;
    QString recipientAddress() const override { return m_current.recipient; }
    QString subject() const override { return m_current.subject; }
    QString sender() const override { return m_current.sender; }
    QString body() const override { return m_current.body; }
    QString authenticationResults() const override { return m_current.authenticationResults; }
    int walkPastPresent() override;
    const SignatureFacts *signature() const override { return m_currentSignature.get(); }

    void compose() override { m_outgoing = {}; }
    void setRecipientAddress(const QString &address) override { m_outgoing.recipient = address; }
    void setSubject(const QString &subject) override { m_outgoing.subject = subject; }
    void setBody(const QString &body) override { m_outgoing.body = body; }
    bool resolveRecipient() override;
    void send() override;

    // Waits, bounded, until the outbox is empty; for orderly shut-down and tests.
    bool waitForOutboxEmpty(int ms);
    // Ends all mail work at once: what is in flight is abandoned (child
    // processes too) and what was not sent stays in the outbox. The client
    // answers from what it holds afterwards. Also run by the destructor.
    void stop();

    static bool isDeliverableAddress(const QString &address);

private:
    std::shared_ptr<SharedState> m_shared;
    std::shared_ptr<InboxState> m_inbox;
    std::shared_ptr<OutboxState> m_outbox;
    std::unique_ptr<InboxWorker> m_inboxWorker;
    std::unique_ptr<OutboxWorker> m_outboxWorker;
    int m_count = 0;
    bool m_fetched = false; // the start-up read is done
    MessageFields m_current; // the inbox message the reads return
    std::shared_ptr<const SignatureFacts> m_currentSignature;
    std::map<int, CachedMessage> m_ready; // what the last fetch counted, by the reader's index
    MessageFields m_outgoing;
};

} // namespace mail
