#pragma once

// Real mail servers for end-to-end tests, each in a temporary directory of
// its own on 127.0.0.1: Debian's dovecot for IMAP and IMAPS, aiosmtpd for
// SMTP. They share one self-signed certificate for 127.0.0.1. They run as
// whoever runs the tests, root or not.

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <utility>

namespace testutil {

// A port that nothing listens on right now.
int freePort();

class ServerRoot {
public:
    // The certificate's names, as openssl's subjectAltName takes them; its
    // common name is the first one's.
    explicit ServerRoot(const QStringList &names = {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")});
    bool isValid() const { return m_valid; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QString certificate() const { return filePath(QStringLiteral("cert.pem")); }
    QString key() const { return filePath(QStringLiteral("key.pem")); }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

// Writes a message into a Maildir's new/ as a delivery agent does (tmp/,
// then rename), owned by `owner` when given.
void deliverToMaildir(const QString &maildir, const QByteArray &message, const char *owner = nullptr);

// The corpus of malformed and hostile mail (tests/data/badmail), by file
// name in name order; empty when it cannot be read.
QList<std::pair<QString, QByteArray>> badmailCorpus();
// The fields recorded for each message of that corpus read whole by the
// library the reader used before its own decoders
// (tests/data/badmail-fields.json), by file name; empty when unreadable.
QJsonObject badmailRecordedFields();

// Messages in a Maildir (new/ and cur/), oldest first.
QList<QByteArray> maildirMessages(const QString &maildir);
// Waits (running the event loop) until at least `count` have arrived.
QList<QByteArray> waitForMaildirMessages(const QString &maildir, int count, int timeoutMs = 15000);

class Dovecot {
public:
    static inline const QString kUser = QStringLiteral("panel");
    static inline const QString kPassword = QStringLiteral("dovrask-test-password");

    // `folderPrefix`: the user's folders under it, as courier and cyrus keep
    // them under "INBOX." (one folder Panel in the Maildir is INBOX.Panel).
    explicit Dovecot(const ServerRoot &root, const QString &folderPrefix = {});
    // The account dovecot's mail sessions run as, which mail it serves must
    // belong to: nobody as root (dovecot serves no mail as root), else
    // whoever runs the tests.
    static const char *mailOwner();
    // Gives a file to that account, as a delivery agent does; false if it cannot.
    static bool ownMail(const QString &path);
    ~Dovecot();
    bool start();
    // Kills the master and every session process it started.
    void stop();
    int imapPort() const { return m_imapPort; }
    int imapsPort() const { return m_imapsPort; }
    QString maildir() const { return m_dir + QStringLiteral("/Maildir"); }
    QString log() const;
    // Runs IMAP commands ("CREATE Panel") as the user's mail program would,
    // in a session of their own; false unless each was answered OK.
    bool imap(const QList<QByteArray> &commands);

private:
    QString m_dir;
    QString m_certificate, m_key;
    QString m_folderPrefix;
    int m_imapPort, m_imapsPort;
    QProcess m_process;
};

class SmtpServer {
public:
    enum class Mode { Plain, StartTls, Smtps };
    static inline const QString kUser = QStringLiteral("sender");
    static inline const QString kPassword = QStringLiteral("dovrask-smtp-password");

    SmtpServer(const ServerRoot &root, Mode mode);
    ~SmtpServer();
    bool start();
    void stop();
    int port() const { return m_port; }
    // What the server accepted, with X-MailFrom and X-RcptTo headers.
    QString maildir() const { return m_dir + QStringLiteral("/Maildir"); }

private:
    QString m_dir;
    QString m_certificate, m_key;
    Mode m_mode;
    int m_port;
    QProcess m_process;
};

} // namespace testutil
