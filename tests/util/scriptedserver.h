#pragma once

// An IMAP and SMTP server of the tests' own (scriptedserver.py) that
// misbehaves on request: one INBOX in memory, an SMTP side that stores what
// it accepts in a Maildir, and a control port through which the test adds
// and expunges messages, arms a misbehaviour and reads counters.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testutil {

class ScriptedServer {
public:
    static inline const QString kUser = QStringLiteral("panel");
    static inline const QString kPassword = QStringLiteral("scripted-test-password");

    enum class Service { Imap, Smtp, Both };
    struct Counters {
        qint64 connections = 0; // accepted since the start
        qint64 commands = 0;    // lines the clients sent, outside message data
        qint64 bytes = 0;       // sent to the clients
        qint64 faults = 0;      // misbehaviours carried out
        qint64 open = 0;        // connections open now
    };

    ScriptedServer();
    ~ScriptedServer();
    bool start();
    void stop();
    int imapPort() const { return m_imapPort; }
    int smtpPort() const { return m_smtpPort; }
    // What the SMTP side accepted, with X-MailFrom and X-RcptTo headers.
    QString smtpMaildir() const { return m_dir.filePath(QStringLiteral("Maildir")); }
    // The server's record of sessions, commands and misbehaviours.
    QString log() const;

    // Appends a message to INBOX; returns its UID, 0 when the server refused.
    quint32 addMessage(const QByteArray &message);
    // Removes messages by their current sequence numbers or by UID.
    bool expungeSequences(const QList<int> &sequences);
    bool expungeUids(const QList<quint32> &uids);
    // Arms a misbehaviour (see scriptedserver.py for the modes and their
    // key=value options); "normal" disarms. An IMAP one fires once unless
    // "times=N" says otherwise, an SMTP one until the mode changes.
    bool setImapMode(const QString &mode, const QStringList &options = {});
    bool setSmtpMode(const QString &mode, const QStringList &options = {});
    // Whether later CAPABILITY answers list IDLE (or SASL-IR).
    bool offer(const QString &capability, bool on);
    // Down drops every connection and refuses new ones until up.
    bool down(Service service);
    bool up(Service service);
    // Down at once, up again after downMs.
    bool restart(Service service, int downMs);
    Counters counters(Service service) const;

    // One control request and its answer line.
    QString request(const QString &line) const;

private:
    bool ok(const QString &line) const { return request(line).startsWith(QLatin1String("OK")); }

    QTemporaryDir m_dir;
    int m_imapPort, m_smtpPort, m_controlPort;
    QProcess m_process;
};

} // namespace testutil
