#pragma once

// Walks the inbox one message per poll and copies each message into the
// window's four mail fields; the fields' change events do the rest, and
// the window carries out a message once more as the walk first shows it.

#include <QString>
#include <QtGlobal>

namespace mail {

class MailFacility;
struct SignatureFacts;

enum class MailField { Recipient = 1, Subject, Sender, Message };

// Where the walk begins: at the inbox's first message, or after the
// messages already there when the panel first sees the inbox, so that a
// restart carries out no old command again.
enum class StartAt { First, New };

// Whether the walk shows a message for the first time, or one it has
// shown before again (the first tick shows the start-up's message again).
enum class Showing { First, Again };

// What the reader drives on the window.
class MailView {
public:
    virtual ~MailView() = default;
    // Called before a message's fields are shown, with what tells whether
    // its sender may command.
    virtual void beginMessage(const QString &senderAddress, const QString &authenticationResults,
                              Showing showing) = 0;
    // Called before beginMessage where signatures are checked.
    virtual void signatureOf(const SignatureFacts *) {}
    virtual void showMailField(MailField field, const QString &text) = 0;
    // Called once the message's last field is shown.
    virtual void endMessage() = 0;
    virtual QString messageField() const = 0;
    virtual void setMessageField(const QString &text) = 0;
    virtual void setCloseEnabled(bool enabled) = 0;
    virtual void closeWindow() = 0;
};

class InboxReader {
public:
    static inline const QString kNoSessionLine = QStringLiteral("net connection not available\r\n");

    InboxReader(MailFacility &facility, MailView &view, StartAt startAt = StartAt::First)
        : m_facility(facility), m_view(view), m_skipPresent(startAt == StartAt::New)
    {
    }

    void startupRead();
    void poll();
    void clearMessage();
    void close();

    qint32 counter() const { return m_counter; }

private:
    void showCurrentMessage(qint32 index);
    void skipPresent();

    MailFacility &m_facility;
    MailView &m_view;
    qint32 m_counter = 0;
    // How many of the walk's messages have been shown, by the reader's
    // index: one below it is shown again.
    qint32 m_shown = 0;
    // Until the inbox has been seen once (start-up may find the server down).
    bool m_skipPresent;
};

} // namespace mail
