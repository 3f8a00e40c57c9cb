#include "mail/net/mailconnection.h"

#include "mail/net/waker.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <cstring>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

namespace mail {

// An empty `caFile` adds nothing, so the system's certificates alone count. A file that yields no
// certificate is not fatal: the settings come back without extras, and `problem` is filled if the
// caller passed one.
TlsSettings tlsSettingsFor(const QString &caFile, QString *problem)
{
    TlsSettings tls;
    if (caFile.isEmpty())
        return tls;
    tls.extraCaCertificates = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (tls.extraCaCertificates.isEmpty() && problem)
        *problem = QStringLiteral("mail/ca_file: no certificate read from %1").arg(caFile);
    return tls;
}

// simplified() runs first, so line breaks and tabs become single spaces and only the remaining
// control and format characters turn into "?". The dots come on top of the limit: 1,200 characters
// give the first 1,000 plus "...", 1,003 in all.
QString printable(const QByteArray &bytes)
{
    constexpr qsizetype kLimit = 1000;
    QString text = QString::fromUtf8(bytes).simplified();
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char('?');
    if (text.size() > kLimit)
        text = text.left(kLimit) + QStringLiteral("...");
    return text;
}

namespace {

// The names a certificate is for: its DNS and IP entries, else its common name.
QStringList namesOf(const QSslCertificate &certificate)
{
    // A multi-map gives a key's values the last one first.
    const auto entries = certificate.subjectAlternativeNames();
    QStringList dns = entries.values(QSsl::DnsEntry), ip = entries.values(QSsl::IpAddressEntry);
    std::reverse(dns.begin(), dns.end());
    std::reverse(ip.begin(), ip.end());
    QStringList names = dns + ip;
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    names.removeDuplicates();
    for (QString &name : names)
        name = printable(name.toUtf8());
    return names;
}

// A certificate for other names than the one asked for: which names, and
// the setting with the first of them that is no wildcard.
QString nameMismatch(const QSslError &error, const QString &host, const TlsSettings &tls)
{
    const QStringList names = namesOf(error.certificate());
    if (names.isEmpty())
        return QStringLiteral("the certificate names no host, so it cannot be for %1").arg(host);
    QString text = QStringLiteral("the certificate is for %1, not %2").arg(names.join(QStringLiteral(", ")), host);
    const auto plain = std::find_if(names.begin(), names.end(),
                                    [](const QString &name) { return !name.contains(QLatin1Char('*')); });
    if (plain != names.end())
        text += tls.settingNaming ? QStringLiteral(": name the server as it does, %1").arg(tls.settingNaming(*plain))
                                  : QStringLiteral(": name the server as it does, %1").arg(*plain);
    return text;
}

} // namespace

// Either the bundle or a single .pem or .0 file is enough for an empty answer; the files are
// looked for, not read.
QString missingSystemCertificates()
{
    // Where Debian's ca-certificates puts them, and where Qt looks.
    const QDir certificates(QStringLiteral("/etc/ssl/certs"));
    if (QFileInfo::exists(QStringLiteral("/etc/ssl/certs/ca-certificates.crt"))
        || !certificates.entryList({QStringLiteral("*.pem"), QStringLiteral("*.0")}, QDir::Files).isEmpty())
        return {};
    return QStringLiteral("this system has no CA certificates (/etc/ssl/certs/ca-certificates.crt), so no mail "
                          "server can be trusted: install the package ca-certificates");
}

Cancellation::Cancellation() : waker(std::make_unique<Waker>()) {}
// Defined here because unique_ptr needs the complete Waker to delete it, and the header only
// declares that class.
Cancellation::~Cancellation() = default;

void Cancellation::cancel()
{
    // The flag is set before the signal: a thread woken by the waker tests the flag next, and in
    // the other order could still find it unset.
    cancelled = true;
    waker->signal();
}

// The cancellation is kept by reference, so it must outlive the connection.
MailConnection::MailConnection(const Cancellation &cancellation, TlsSettings tls)
    : m_cancellation(cancellation), m_tls(std::move(tls))
{
}

MailConnection::~MailConnection()
{
    close();
}

// Throws without closing the socket, which stays until close(), the next open() or the destructor.
void MailConnection::fail(const QString &what) const
{
    throw ConnectionError(what.toStdString());
}

void MailConnection::throwIfCancelled() const
{
    if (m_cancellation.isCancelled())
        throw ConnectionError("stopping");
}

namespace {

constexpr qint64 kReadBufferSize = 256 * 1024;

// What poll() may wait for: the socket, the stop request, a wake-up.
enum class Event { Socket, Deadline, Woken };

// Tells the caller only that it is time to look again. A stop request is reported as
// Event::Socket, and the caller's next throwIfCancelled() ends the wait. With data and a wake-up
// both present, the wake-up wins.
Event pollSocket(int socketFd, short events, const Cancellation &cancellation, const Waker *wake,
                 QDeadlineTimer deadline)
{
    // poll() skips entries with a negative descriptor, so the third one stays inert when no `wake`
    // is given.
    pollfd fds[3] = {{socketFd, events, 0}, {cancellation.waker->fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (wake)
        fds[2].fd = wake->fd();
    const qint64 remaining = deadline.remainingTime();
    // A negative remainder means no deadline and waits without limit. Others are capped to fit an
    // int: with 90 s left this sleeps 60 s and returns Event::Deadline although 30 s remain, so
    // callers test the deadline themselves.
    const int timeout = remaining < 0 ? -1 : int(std::min<qint64>(remaining, 60000));
    const int ready = ::poll(fds, 3, timeout);
    if (ready <= 0)
        return Event::Deadline; // also EINTR: the caller looks again
    if (fds[2].revents)
        return Event::Woken;
    return Event::Socket;
}

} // namespace

void MailConnection::configureTls(const QString &host)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    if (!m_tls.extraCaCertificates.isEmpty())
        configuration.addCaCertificates(m_tls.extraCaCertificates);
    m_socket->setSslConfiguration(configuration);
    // The socket connects to a numeric address; without this name Qt would compare the certificate
    // with that address instead of the host.
    m_socket->setPeerVerifyName(host);
}

// One deadline covers name lookup, all connection attempts and the handshake. A refused address
// leads to the next one, but an expired deadline or a failed handshake throws at once.
void MailConnection::open(const QString &host, quint16 port, bool implicitTls, QDeadlineTimer deadline)
{
    close();
    throwIfCancelled();
    m_host = host;
    QList<QHostAddress> addresses;
    if (QHostAddress literal; literal.setAddress(host))
        addresses << literal;
    else
        addresses = resolve(host, deadline);
    QString lastError;
    for (const QHostAddress &address : addresses) {
        m_socket = std::make_unique<QSslSocket>();
        // What the server sends waits in the kernel, not in our memory.
        m_socket->setReadBufferSize(kReadBufferSize);
        configureTls(host);
        m_socket->connectToHost(address, port);
        // Connecting: the socket turns writable once the attempt has ended.
        while (m_socket->state() == QAbstractSocket::ConnectingState) {
            throwIfCancelled();
            if (deadline.hasExpired())
                fail(QStringLiteral("no answer from %1 port %2").arg(host).arg(port));
            // Without a descriptor there is nothing to poll, so Qt does the waiting, at most 100
            // ms before the stop and deadline checks run again.
            if (m_socket->socketDescriptor() < 0) {
                m_socket->waitForConnected(int(std::clamp<qint64>(deadline.remainingTime(), 0, 100)));
                continue;
            }
            if (pollSocket(int(m_socket->socketDescriptor()), POLLOUT, m_cancellation, nullptr, deadline)
                == Event::Socket)
                m_socket->waitForConnected(0);
        }
        if (m_socket->state() == QAbstractSocket::ConnectedState) {
            // Commands are whole lines, written at once: nothing to gather.
            m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            // Nothing has been read on this new connection yet, hence 0 unread bytes.
            if (implicitTls)
                startTls(deadline, 0);
            return;
        }
        lastError = m_socket->errorString();
    }
    m_socket.reset();
    fail(QStringLiteral("cannot connect to %1 port %2: %3").arg(host).arg(port).arg(lastError));
}

QList<QHostAddress> MailConnection::resolve(const QString &host, QDeadlineTimer deadline)
{
    // The system resolver blocks for as long as it likes; it runs on a
    // thread of its own, which touches nothing but what it shares here, so
    // that a stop or the deadline need not wait for it.
    struct Lookup {
        QByteArray name;
        int status = 0;
        std::vector<sockaddr_storage> addresses;
        Waker done;
    };
    // Shared ownership: when this function throws on a stop or the deadline, the detached thread
    // still writes into the lookup, which lives until the last holder drops it.
    auto lookup = std::make_shared<Lookup>();
    // Gives the ASCII form that name servers know, such as xn--bcher-kva.example for
    // bücher.example, and an empty result for an invalid name.
    lookup->name = QUrl::toAce(host);
    if (lookup->name.isEmpty())
        fail(QStringLiteral("cannot find host %1: not a host name").arg(host));
    std::thread([lookup] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // With one socket type named, an address is not listed again for datagram and raw sockets.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo *found = nullptr;
        lookup->status = ::getaddrinfo(lookup->name.constData(), nullptr, &hints, &found);
        for (const addrinfo *at = found; at; at = at->ai_next) {
            sockaddr_storage address{};
            std::memcpy(&address, at->ai_addr, std::min<size_t>(at->ai_addrlen, sizeof address));
            lookup->addresses.push_back(address);
        }
        if (found)
            ::freeaddrinfo(found);
        // Signalled last, as the waiting side reads status and addresses once this fires.
        lookup->done.signal();
    }).detach();
    for (;;) {
        throwIfCancelled();
        pollfd fds[2] = {{lookup->done.fd(), POLLIN, 0}, {m_cancellation.waker->fd(), POLLIN, 0}};
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0)
            fail(QStringLiteral("cannot find host %1: no answer from the name service").arg(host));
        const int ready = ::poll(fds, 2, remaining < 0 ? -1 : int(std::min<qint64>(remaining, 60000)));
        if (ready > 0 && fds[0].revents)
            break;
    }
    if (lookup->status != 0)
        fail(QStringLiteral("cannot find host %1: %2").arg(host, QString::fromLocal8Bit(::gai_strerror(lookup->status))));
    QList<QHostAddress> addresses;
    for (const sockaddr_storage &address : lookup->addresses) {
        const QHostAddress one(reinterpret_cast<const sockaddr *>(&address));
        // Duplicates are dropped and the resolver's order is kept, which is the order open() tries
        // them in.
        if (!one.isNull() && !addresses.contains(one))
            addresses << one;
    }
    if (addresses.isEmpty())
        fail(QStringLiteral("cannot find host %1: no address").arg(host));
    return addresses;
}

// Looks in both places where bytes can wait, Qt's buffer and the kernel. The peek neither removes
// the byte nor blocks. Needs an existing socket.
bool MailConnection::holdsUnreadBytes() const
{
    if (m_socket->bytesAvailable() > 0)
        return true;
    char byte;
    return ::recv(int(m_socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void MailConnection::startTls(QDeadlineTimer deadline, qsizetype unreadByCaller)
{
    // Whatever came after the server agreed to TLS came in plain text, from
    // anyone on the line: it must never be read as said under TLS.
    if (unreadByCaller > 0 || holdsUnreadBytes())
        fail(QStringLiteral("%1 sent more after agreeing to TLS: someone on the line may be injecting answers")
                 .arg(m_host));
    m_socket->startClientEncryption();
    while (!m_socket->isEncrypted()) {
        throwIfCancelled();
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            QStringList errors;
            for (const QSslError &error : m_socket->sslHandshakeErrors()) {
                if (error.error() == QSslError::HostNameMismatch)
                    errors.prepend(nameMismatch(error, m_host, m_tls));
                else
                    errors << error.errorString();
            }
            fail(QStringLiteral("TLS with %1 failed: %2")
                     .arg(m_host, errors.isEmpty() ? m_socket->errorString() : errors.join(QStringLiteral("; "))));
        }
        if (deadline.hasExpired())
            fail(QStringLiteral("TLS with %1 timed out").arg(m_host));
        // Without an event loop the handshake moves only inside this call: it
        // sends what is queued (the hello first) and takes what has come.
        if (m_socket->waitForEncrypted(0))
            break;
        // A refused certificate ends the handshake inside that call: told
        // at once, not after waiting on a server that waits for us.
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            continue;
        const short events = POLLIN | (m_socket->bytesToWrite() > 0 ? POLLOUT : 0);
        pollSocket(int(m_socket->socketDescriptor()), events, m_cancellation, nullptr, deadline);
    }
}

bool MailConnection::isEncrypted() const
{
    return m_socket && m_socket->isEncrypted();
}

// Reports the state Qt last noticed: after the server hangs up this can stay true until the next
// read or write.
bool MailConnection::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void MailConnection::close()
{
    if (m_socket) {
        // abort() drops unsent bytes and does not wait for the peer.
        m_socket->abort();
        m_socket.reset();
    }
}

// Returns once all of `data` has been handed to the kernel, not when the server has received it.
void MailConnection::write(const QByteArray &data, QDeadlineTimer deadline)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        fail(QStringLiteral("connection to %1 closed").arg(m_host));
    if (m_socket->write(data) != data.size())
        fail(QStringLiteral("cannot write to %1: %2").arg(m_host, m_socket->errorString()));
    for (;;) {
        throwIfCancelled();
        m_socket->flush();
        // Under TLS the bytes pass through two queues, plain and encrypted. Both must be empty,
        // since with no event loop a remainder would sit there until the next call.
        if (m_socket->bytesToWrite() == 0 && m_socket->encryptedBytesToWrite() == 0)
            return;
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            fail(QStringLiteral("connection to %1 closed while writing").arg(m_host));
        if (deadline.hasExpired())
            fail(QStringLiteral("%1 takes nothing more: timed out").arg(m_host));
        if (pollSocket(int(m_socket->socketDescriptor()), POLLOUT, m_cancellation, nullptr, deadline)
            == Event::Socket)
            m_socket->waitForBytesWritten(0);
    }
}

// Data is tested before the deadline, so bytes that are already there are returned even when the
// time is up.
MailConnection::Ready MailConnection::waitReadable(QDeadlineTimer deadline, const Waker *wake)
{
    for (;;) {
        throwIfCancelled();
        if (!m_socket)
            fail(QStringLiteral("not connected"));
        if (m_socket->bytesAvailable() > 0)
            return Ready::Data;
        // TLS records that came with the handshake's last one wait inside
        // the socket, where poll() cannot see them: let it decrypt them.
        m_socket->waitForReadyRead(0);
        if (m_socket->bytesAvailable() > 0)
            return Ready::Data;
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            fail(QStringLiteral("%1 closed the connection").arg(m_host));
        if (deadline.hasExpired())
            return Ready::Deadline;
        switch (pollSocket(int(m_socket->socketDescriptor()), POLLIN, m_cancellation, wake, deadline)) {
        case Event::Woken:
            return Ready::Woken;
        case Event::Socket:
            m_socket->waitForReadyRead(0);
            break;
        case Event::Deadline:
            break;
        }
    }
}

QByteArrayView MailConnection::readSome(qsizetype limit, QDeadlineTimer deadline)
{
    // Checked first: a server that never stops sending must not stretch it.
    if (deadline.hasExpired() || waitReadable(deadline, nullptr) != Ready::Data)
        fail(QStringLiteral("no answer from %1: timed out").arg(m_host));
    // What has come, into the buffer kept: a buffer of `limit` made for
    // each answer of a few dozen bytes costs more than the answer.
    const qsizetype wanted = qsizetype(std::min<qint64>(limit, m_socket->bytesAvailable()));
    if (m_readBuffer.size() < wanted)
        m_readBuffer.resize(wanted);
    const qint64 got = m_socket->read(m_readBuffer.data(), wanted);
    if (got <= 0)
        fail(QStringLiteral("cannot read from %1: %2").arg(m_host, m_socket->errorString()));
    return QByteArrayView(m_readBuffer.constData(), qsizetype(got));
}

// False covers both the deadline and a wake-up; a caller that needs to know which must check for
// itself.
bool MailConnection::waitForData(QDeadlineTimer deadline, const Waker *wake)
{
    return waitReadable(deadline, wake) == Ready::Data;
}

} // namespace mail
