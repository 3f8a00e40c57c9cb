#pragma once

// One session with an SMTP server, below the deliveries: the connection,
// the greeting, EHLO and STARTTLS, the login, and each command's answer.
// A session that breaks throws ConnectionError (AuthenticationError for
// a refused login) and must be opened again.

#include "mail/send/transport.h"

#include <QDeadlineTimer>
#include <QList>

#include <map>

namespace mail {

struct SmtpReply {
    int code = 0;            // the first line's
    QList<QByteArray> lines; // each without its code and separator; the first ones of a long reply
    // Why the reply broke off after its first line (more lines than the
    // bound, the deadline, the connection lost); empty when it ended well.
    // The session is dropped then.
    QString brokenOff;

    int kind() const { return code / 100; }
    QString text() const;
};

class SmtpSession {
public:
    SmtpSession(TransportSettings &settings, const Cancellation &cancellation);

    // Connects, greets, secures and signs in; drops what was open before.
    void open();
    // Open, greeted and signed in, as far as we know.
    bool isReady() const { return m_ready && m_connection.isOpen(); }
    void drop();

    bool offers(const char *extension) const { return m_extensions.count(extension) != 0; }
    QByteArray signedInWith() const { return m_signedInWith; }

    // The bound on all of one message's commands, each bounded by the command timeout too.
    void startMessage(int ms) { m_messageDeadline.setRemainingTime(ms); }
    bool messageTimeUp() const { return m_messageDeadline.hasExpired(); }
    QDeadlineTimer commandDeadline() const
    {
        return std::min(QDeadlineTimer(m_settings.commandTimeoutMs), m_messageDeadline);
    }

    SmtpReply command(const QByteArray &text);
    // The message's bytes, already made SMTP data, and the answer to them:
    // an answer that broke off after its first line comes back as such,
    // since that line alone says whether the server took the message.
    SmtpReply sendData(const QByteArray &data);
    [[noreturn]] void violation(const QString &what) const;

private:
    void hello();
    void authenticate();
    // Sends a line that already ends in CRLF, shown in the log as `shown`.
    SmtpReply exchange(const QByteArray &line, const QByteArray &shown);
    // Throws when the reply breaks off, unless `keepBrokenOff` and its first line was read.
    SmtpReply readReply(QDeadlineTimer deadline, bool keepBrokenOff = false);
    // The next line of a reply into `reply`; true when it was the last.
    bool readReplyLine(SmtpReply *reply, QDeadlineTimer deadline);
    QByteArray heloName() const;

    TransportSettings &m_settings;
    MailConnection m_connection;
    QByteArray m_in;
    bool m_ready = false;
    QByteArray m_signedInWith; // the SASL mechanism of the last login
    // EHLO keywords, upper case, with their parameters.
    std::map<QByteArray, QList<QByteArray>> m_extensions;
    QDeadlineTimer m_messageDeadline;
};

} // namespace mail
