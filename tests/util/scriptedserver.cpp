/*
 * Runs a Python mail server as a child process and steers it with one-line text commands over a
 * control port. The constructor picks the ports, start() waits for the word "ready", and after
 * that the helpers build a line, pass it to request() and judge the answer by its leading "OK".
 * Each request opens a connection of its own, so no session state is kept on this side.
 */
#include "util/scriptedserver.h"

#include "util/servers.h"

#include <QDebug>
#include <QFile>
#include <QTcpSocket>

namespace testutil {

namespace {

// Both leaves the switch and becomes "all", the word that the down, up and restart commands send
// for the two services together.
QString serviceName(ScriptedServer::Service service)
{
    switch (service) {
    case ScriptedServer::Service::Imap:
        return QStringLiteral("imap");
    case ScriptedServer::Service::Smtp:
        return QStringLiteral("smtp");
    case ScriptedServer::Service::Both:
        break;
    }
    return QStringLiteral("all");
}

} // namespace

ScriptedServer::ScriptedServer()
{
    // Three different ports, even if the system hands one out twice.
    m_imapPort = freePort();
    // freePort() has closed its listener by the time it returns, so the system may offer the same
    // number again; repeat until it differs.
    do
        m_smtpPort = freePort();
    while (m_smtpPort == m_imapPort);
    do
        m_controlPort = freePort();
    while (m_controlPort == m_imapPort || m_controlPort == m_smtpPort);
    // Only the error output goes straight to the test's own; standard output stays readable for
    // the "ready" check in start().
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

ScriptedServer::~ScriptedServer()
{
    stop();
}

bool ScriptedServer::start()
{
    if (!m_dir.isValid())
        return false;
    // The server ends when its standard input closes, so a crashed test
    // leaves none behind.
    m_process.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(DOVRASK_TESTS_DIR "/util/scriptedserver.py"), QString::number(m_imapPort),
                     QString::number(m_smtpPort), QString::number(m_controlPort), smtpMaildir(), kUser, kPassword,
                     m_dir.filePath(QStringLiteral("server.log"))});
    // The first wait only shows that the interpreter runs; the second waits for the script to say
    // something.
    if (!m_process.waitForStarted(5000) || !m_process.waitForReadyRead(15000))
        return false;
    return m_process.readAllStandardOutput().contains("ready");
}

void ScriptedServer::stop()
{
    // Lets stop() be called twice, as when a test stops the server before the destructor does.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

QString ScriptedServer::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("server.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString ScriptedServer::request(const QString &line) const
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_controlPort));
    if (!socket.waitForConnected(5000))
        return QStringLiteral("ERR control port: ") + socket.errorString();
    socket.write(line.toUtf8() + "\r\n");
    // An answer may come in pieces, so wait for a whole line, up to 10 s for each piece. Failures
    // come back as "ERR" text, which ok() turns into false. The quoted request is cut to 40
    // characters because an ADD line carries a whole message.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(10000))
            return QStringLiteral("ERR no answer to ") + line.left(40);
    const QString answer = QString::fromUtf8(socket.readLine()).trimmed();
    if (!answer.startsWith(QLatin1String("OK")))
        qWarning().noquote() << "scripted server:" << answer;
    return answer;
}

quint32 ScriptedServer::addMessage(const QByteArray &message)
{
    // Base64 keeps a message with line breaks on one control line. An answer "OK 17" yields 17
    // after its first three characters are dropped; 0 can stand for refusal because IMAP has no
    // UID 0.
    const QString answer = request(QStringLiteral("ADD ") + QString::fromLatin1(message.toBase64()));
    return answer.startsWith(QLatin1String("OK ")) ? answer.mid(3).toUInt() : 0;
}

bool ScriptedServer::expungeSequences(const QList<int> &sequences)
{
    // The list {2, 5} becomes "EXPUNGE seq 2 5".
    QString line = QStringLiteral("EXPUNGE seq");
    for (const int n : sequences)
        line += QLatin1Char(' ') + QString::number(n);
    return ok(line);
}

bool ScriptedServer::expungeUids(const QList<quint32> &uids)
{
    // Unlike sequence numbers, which move down when an earlier message goes, UIDs keep naming the
    // same messages between calls.
    QString line = QStringLiteral("EXPUNGE uid");
    for (const quint32 uid : uids)
        line += QLatin1Char(' ') + QString::number(uid);
    return ok(line);
}

bool ScriptedServer::setImapMode(const QString &mode, const QStringList &options)
{
    // Words are joined by single spaces, so an option that contains a space would arrive as two.
    return ok((QStringList{QStringLiteral("MODE imap"), mode} + options).join(QLatin1Char(' ')));
}

bool ScriptedServer::setSmtpMode(const QString &mode, const QStringList &options)
{
    return ok((QStringList{QStringLiteral("MODE smtp"), mode} + options).join(QLatin1Char(' ')));
}

bool ScriptedServer::offer(const QString &capability, bool on)
{
    return ok(QStringLiteral("OFFER %1 %2").arg(capability, on ? QStringLiteral("on") : QStringLiteral("off")));
}

bool ScriptedServer::down(Service service)
{
    return ok(QStringLiteral("DOWN ") + serviceName(service));
}

bool ScriptedServer::up(Service service)
{
    return ok(QStringLiteral("UP ") + serviceName(service));
}

bool ScriptedServer::restart(Service service, int downMs)
{
    return ok(QStringLiteral("RESTART %1 %2").arg(serviceName(service)).arg(downMs));
}

ScriptedServer::Counters ScriptedServer::counters(Service service) const
{
    Counters counters;
    const QString answer = request(QStringLiteral("COUNTERS"));
    // With "OK imap.commands=4 smtp.commands=2", mid(3) drops "OK " and each pair is split at "="
    // and then at the dot. Imap gives 4 commands, Both adds them up to 6. Names not listed below
    // are ignored, and when request() itself fails its text holds no such pairs, so the counters
    // stay 0.
    for (const QString &pair : answer.mid(3).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        const qint64 value = pair.section(QLatin1Char('='), 1).toLongLong();
        if (service != Service::Both && !key.startsWith(serviceName(service) + QLatin1Char('.')))
            continue;
        const QString name = key.section(QLatin1Char('.'), 1);
        if (name == QLatin1String("connections"))
            counters.connections += value;
        else if (name == QLatin1String("commands"))
            counters.commands += value;
        else if (name == QLatin1String("bytes"))
            counters.bytes += value;
        else if (name == QLatin1String("faults"))
            counters.faults += value;
        else if (name == QLatin1String("open"))
            counters.open += value;
    }
    return counters;
}

} // namespace testutil
