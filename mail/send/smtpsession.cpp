#include "mail/send/smtpsession.h"

#include "mail/logging.h"

#include <QSysInfo>

#include <algorithm>

namespace mail {

namespace {

// Longer answer lines, or more lines in one answer, are a broken server.
constexpr qsizetype kMaxReplyLine = 4096;
constexpr int kMaxReplyLines = 100;
constexpr qsizetype kDataChunk = 64 * 1024;

// The code a reply line opens with, 0 if none: three digits and a space or
// a dash, or the three alone when they are the `whole` line.
int codeOf(QByteArrayView line, bool whole)
{
    const bool opens = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '5'
                       && line[2] >= '0' && line[2] <= '9';
    const bool separated = line.size() > 3 ? line[3] == ' ' || line[3] == '-' : whole;
    return opens && separated ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
}

} // namespace

// For the log and for error texts: code 250 with the lines "a" and "b" gives "250 a b".
QString SmtpReply::text() const
{
    QByteArray all = QByteArray::number(code);
    for (const QByteArray &line : lines)
        all += ' ' + line;
    return printable(all);
}

// Both arguments are kept or passed on by reference, so the settings must outlive the session.
SmtpSession::SmtpSession(TransportSettings &settings, const Cancellation &cancellation)
    : m_settings(settings), m_connection(cancellation, m_settings.tls)
{
}

void SmtpSession::violation(const QString &what) const
{
    throw ConnectionError(
        QStringLiteral("%1 broke the protocol: %2").arg(m_settings.endpoint.host, what).toStdString());
}

// m_ready is set as the very last step, so a throw anywhere on the way leaves isReady() false even
// if the connection is still open.
void SmtpSession::open()
{
    drop();
    const Endpoint &endpoint = m_settings.endpoint;
    const bool implicitTls = endpoint.kind == Endpoint::Kind::Smtps;
    const quint16 port = endpoint.serverPort();
    m_connection.open(endpoint.host, port, implicitTls, commandDeadline());
    const SmtpReply greeting = readReply(commandDeadline());
    if (greeting.code != 220)
        throw ConnectionError(
            QStringLiteral("%1 turned the connection away: %2").arg(endpoint.host, greeting.text()).toStdString());
    hello();
    // An smtps connection is encrypted from its first byte and skips this step.
    if (endpoint.kind == Endpoint::Kind::Smtp) {
        if (m_extensions.count("STARTTLS")) {
            const SmtpReply answer = command("STARTTLS");
            if (answer.code != 220)
                throw ConnectionError(
                    QStringLiteral("%1 refused STARTTLS: %2").arg(endpoint.host, answer.text()).toStdString());
            // The count tells of bytes that came in the clear behind the answer. They must not
            // pass for part of the encrypted session.
            m_connection.startTls(commandDeadline(), m_in.size());
            // What was announced before TLS no longer counts, and servers often offer AUTH only
            // now.
            hello();
        } else if (endpoint.requiresStartTls()) {
            throw ConnectionError(QStringLiteral("%1 offers no STARTTLS; use smtps:// or a server that does")
                                      .arg(endpoint.host)
                                      .toStdString());
        }
    }
    // Comes last, so that authenticate() sees the extensions of the final EHLO.
    if (!endpoint.user.isEmpty())
        authenticate();
    m_ready = true;
}

void SmtpSession::hello()
{
    m_extensions.clear();
    const QByteArray name = heloName();
    SmtpReply reply = command("EHLO " + name);
    // An old server may not know EHLO. HELO announces no extensions, so the map stays empty and
    // offers() answers false.
    if (reply.kind() == 5) {
        reply = command("HELO " + name);
        if (reply.kind() != 2)
            throw ConnectionError(
                QStringLiteral("%1 refused HELO: %2").arg(m_settings.endpoint.host, reply.text()).toStdString());
        return;
    }
    if (reply.kind() != 2)
        throw ConnectionError(
            QStringLiteral("%1 refused EHLO: %2").arg(m_settings.endpoint.host, reply.text()).toStdString());
    // The first line holds the server's own name, not a keyword. "SIZE 1000" is stored as SIZE
    // with the parameter 1000.
    for (qsizetype i = 1; i < reply.lines.size(); ++i) {
        QList<QByteArray> words = reply.lines[i].toUpper().simplified().split(' ');
        if (words.isEmpty() || words.front().isEmpty())
            continue;
        QByteArray keyword = words.takeFirst();
        // "AUTH=LOGIN PLAIN" turns into AUTH with the parameters LOGIN and PLAIN.
        if (keyword.startsWith("AUTH=")) { // an old form, still around
            words.prepend(keyword.mid(5));
            keyword = "AUTH";
        }
        // Appended, not assigned, because a server may send both the old and the new AUTH line.
        m_extensions[keyword] += words;
    }
}

SmtpReply SmtpSession::command(const QByteArray &text)
{
    return exchange(text + "\r\n", text);
}

SmtpReply SmtpSession::sendData(const QByteArray &data)
{
    for (qsizetype at = 0; at < data.size(); at += kDataChunk)
        m_connection.write(data.mid(at, kDataChunk), commandDeadline());
    return readReply(commandDeadline(), true);
}

SmtpReply SmtpSession::exchange(const QByteArray &line, const QByteArray &shown)
{
    // Without pipelining the server speaks only when spoken to.
    if (!m_in.isEmpty())
        violation(QStringLiteral("an answer to nothing: %1").arg(printable(m_in.left(200))));
    qCDebug(lcMail).noquote() << "SMTP >" << shown;
    // One deadline covers both the writing and the whole answer.
    const QDeadlineTimer deadline = commandDeadline();
    m_connection.write(line, deadline);
    return readReply(deadline);
}

SmtpReply SmtpSession::readReply(QDeadlineTimer deadline, bool keepBrokenOff)
{
    SmtpReply reply;
    try {
        while (!readReplyLine(&reply, deadline)) {
        }
    } catch (const ConnectionError &error) {
        // A first line cut short (too long, the deadline) has said its code all the same.
        if (reply.lines.isEmpty() && (reply.code = codeOf(m_in, false)) != 0)
            reply.lines.append(m_in.mid(4, 200));
        if (!keepBrokenOff || reply.code == 0)
            throw;
        // What the rest would have said cannot change the code.
        reply.brokenOff = QString::fromStdString(error.what());
        drop();
    }
    return reply;
}

bool SmtpSession::readReplyLine(SmtpReply *reply, QDeadlineTimer deadline)
{
    qsizetype lf;
    while ((lf = m_in.indexOf('\n')) < 0) {
        if (m_in.size() >= kMaxReplyLine)
            violation(QStringLiteral("an answer line longer than %1 bytes").arg(kMaxReplyLine));
        m_in.append(m_connection.readSome(kMaxReplyLine, deadline));
    }
    if (lf + 1 > kMaxReplyLine)
        violation(QStringLiteral("an answer line longer than %1 bytes").arg(kMaxReplyLine));
    if (lf == 0 || m_in[lf - 1] != '\r')
        violation(QStringLiteral("an answer line not ended by CRLF"));
    const QByteArray line = m_in.left(lf - 1);
    m_in.remove(0, lf + 1);

    const int code = codeOf(line, true);
    if (code == 0)
        violation(QStringLiteral("a malformed answer: %1").arg(printable(line.left(200))));
    if (reply->lines.isEmpty())
        reply->code = code;
    else if (code != reply->code)
        violation(QStringLiteral("an answer whose lines have different codes"));
    // The bound comes before the line is kept: a flood is never held.
    if (reply->lines.size() >= kMaxReplyLines)
        violation(QStringLiteral("an answer of more than %1 lines").arg(kMaxReplyLines));
    reply->lines.append(line.mid(4));
    if (line.size() == 3 || line[3] == ' ') {
        qCDebug(lcMail).noquote() << "SMTP <" << printable(line.left(200));
        return true;
    }
    return false;
}

// Leftover bytes in m_in would be read as the greeting of the next server, so they go with the
// connection.
void SmtpSession::drop()
{
    m_connection.close();
    m_in.clear();
    m_ready = false;
    m_extensions.clear();
}

// Tries the configured name, then the machine's, then "localhost". The allowed characters keep out
// spaces and line ends, which would break up the command; brackets and colons are there for
// address literals. A host called "mail_1" fails on its underscore and becomes "localhost".
QByteArray SmtpSession::heloName() const
{
    const auto usable = [](const QByteArray &name) {
        return !name.isEmpty() && name.size() <= 255 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
                   || c == '[' || c == ']' || c == ':';
        });
    };
    if (usable(m_settings.heloName))
        return m_settings.heloName;
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    return usable(host) ? host : QByteArray("localhost");
}

} // namespace mail
