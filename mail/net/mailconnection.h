#pragma once

// One connection to a mail server, plain or TLS, used in blocking style
// from a worker thread. Every wait runs against a deadline that the caller
// sets per command, so a server that drips bytes cannot stretch it, and a
// cancel from any thread ends every wait at once.

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

class QSslSocket;

namespace mail {

class Waker;

// The connection cannot be used any more: it is closed, timed out, cancelled
// or the server broke the protocol.
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server refused the login.
class AuthenticationError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// Shared by everything one worker runs: a stop request ends all its waits.
struct Cancellation {
    Cancellation();
    ~Cancellation();
    void cancel();
    bool isCancelled() const { return cancelled.load(); }

    std::atomic<bool> cancelled{false};
    std::unique_ptr<Waker> waker;
};

struct TlsSettings {
    QList<QSslCertificate> extraCaCertificates;
    // The setting that names the server, with another name for it
    // ("mail/store=imap://you@vm"): what to write when the certificate is
    // for other names. Unset: the names alone are told.
    std::function<QString(const QString &name)> settingNaming;
};

// The system's CA certificates and those of mail/ca_file; a file that holds
// none is told in `problem`.
TlsSettings tlsSettingsFor(const QString &caFile, QString *problem = nullptr);
// Text from outside (a server's answer, a program's output) made fit for
// one log line: control characters replaced, at most 1,000 characters.
QString printable(const QByteArray &bytes);

// Empty when the system has CA certificates, else what to install.
QString missingSystemCertificates();

class MailConnection {
public:
    MailConnection(const Cancellation &cancellation, TlsSettings tls);
    ~MailConnection();
    MailConnection(const MailConnection &) = delete;
    MailConnection &operator=(const MailConnection &) = delete;

    // Throws ConnectionError on failure.
    void open(const QString &host, quint16 port, bool implicitTls, QDeadlineTimer deadline);
    // `unreadByCaller`: bytes the protocol has received and not consumed.
    // Any byte there or in the socket is refused: TLS starts on an empty line.
    void startTls(QDeadlineTimer deadline, qsizetype unreadByCaller);
    bool isEncrypted() const;
    bool isOpen() const;
    void close();

    void write(const QByteArray &data, QDeadlineTimer deadline);
    // Up to `limit` bytes already received; waits for at least one. The
    // view is of a buffer the connection keeps, valid until its next read.
    QByteArrayView readSome(qsizetype limit, QDeadlineTimer deadline);
    // Waits until bytes are there (true), or until the deadline passes or
    // `wake` is signalled (false). Throws when the connection ends.
    bool waitForData(QDeadlineTimer deadline, const Waker *wake = nullptr);

private:
    QList<QHostAddress> resolve(const QString &host, QDeadlineTimer deadline);
    enum class Ready { Data, Deadline, Woken };
    Ready waitReadable(QDeadlineTimer deadline, const Waker *wake);
    void throwIfCancelled() const;
    void configureTls(const QString &host);
    bool holdsUnreadBytes() const;
    [[noreturn]] void fail(const QString &what) const;

    const Cancellation &m_cancellation;
    TlsSettings m_tls;
    std::unique_ptr<QSslSocket> m_socket;
    QString m_host;
    // What was read last; it keeps its size from read to read.
    QByteArray m_readBuffer;
};

} // namespace mail
