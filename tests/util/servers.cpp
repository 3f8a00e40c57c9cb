#include "util/servers.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace testutil {

namespace {

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // Opening for writing truncates, so a repeated start() replaces its old configuration. A short
    // write counts as failure.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Hands a path and what lies below it to `owner`. A plain file works too, since listing it as a
// directory finds nothing; deliverToMaildir() relies on that. An unknown owner changes nothing,
// and a refused chown is ignored, as happens when the test does not run as root.
void chownTree(const QString &path, const char *owner)
{
    const passwd *user = ::getpwnam(owner);
    if (!user)
        return;
    [[maybe_unused]] const int ignored = ::chown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid);
    for (const QFileInfo &entry : QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (entry.isDir())
            chownTree(entry.filePath(), owner);
        else
            [[maybe_unused]] const int also =
                ::chown(QFile::encodeName(entry.filePath()).constData(), user->pw_uid, user->pw_gid);
    }
}

// A successful connect is enough here. It is used for the IMAPS port, where the greeting comes
// only after a TLS handshake and cannot be read by a plain socket.
bool waitForListening(int port, const QProcess &process, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// dovecot accepts connections before its authentication process is up and
// then greets with "Waiting for authentication process"; wait for the real greeting.
bool waitForImapGreeting(int port, const QProcess &process, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        // A fresh connection for each try, because a server greets once, when the connection
        // opens.
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(200) && socket.waitForReadyRead(2000)
            && socket.readAll().contains("ready."))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Each server in a process group of its own, so that stopping it reaches its children.
void ownProcessGroup(QProcess &process)
{
    // setsid() makes the child the leader of a new group whose id equals its process id, which
    // killGroup() depends on. The modifier runs between fork and exec, where only
    // async-signal-safe calls such as this one are allowed.
    process.setChildProcessModifier([] { ::setsid(); });
}

void killGroup(QProcess &process, int signal)
{
    // This check must come first: processId() is 0 when nothing runs, and kill() with 0 would
    // signal the test's own process group.
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(-pid_t(process.processId()), signal);
    process.waitForFinished(5000);
}

} // namespace

int freePort()
{
    QTcpServer server;
    // Port 0 lets the system choose. The listener closes on return, which leaves the number for
    // the server to bind.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

ServerRoot::ServerRoot(const QStringList &names)
{
    // The servers' own users must be able to reach everything in here.
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                            | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                            | QFileDevice::ReadOther | QFileDevice::ExeOther);
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=") + names.value(0).section(QLatin1Char(':'), 1), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=") + names.join(QLatin1Char(',')), QStringLiteral("-keyout"), key(),
                   QStringLiteral("-out"), certificate()});
    m_valid = openssl.waitForFinished(30000) && openssl.exitCode() == 0;
    QFile::setPermissions(key(), QFileDevice::ReadOwner | QFileDevice::ReadOther);
}

void deliverToMaildir(const QString &maildir, const QByteArray &message, const char *owner)
{
    // Keeps names unique when several messages are delivered within the same millisecond; the
    // process id in the name separates parallel test programs.
    static int sequence = 0;
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(maildir + QLatin1Char('/') + QLatin1String(sub));
    // At 1700000000.042 s, process 321 names its first message
    // "1700000000.M042000P321Q000001.test": 42 ms times 1000 gives microseconds, padded to six
    // digits.
    const QString name = QStringLiteral("%1.M%2P%3Q%4.test")
                             .arg(QDateTime::currentSecsSinceEpoch())
                             .arg(QDateTime::currentMSecsSinceEpoch() % 1000 * 1000, 6, 10, QLatin1Char('0'))
                             .arg(::getpid())
                             .arg(++sequence, 6, 10, QLatin1Char('0'));
    const QString tmp = maildir + QStringLiteral("/tmp/") + name;
    // Write, change owner, then rename: a rename within one file system is atomic, so a server
    // watching new/ meets only complete messages that already have their owner. A failed QVERIFY
    // records the failure and leaves this function, but the caller runs on.
    QVERIFY(writeFile(tmp, message));
    if (owner)
        chownTree(tmp, owner);
    QVERIFY(QFile::rename(tmp, maildir + QStringLiteral("/new/") + name));
}

QList<std::pair<QString, QByteArray>> badmailCorpus()
{
    const QDir corpus(QStringLiteral(DOVRASK_TESTS_DIR "/data/badmail"));
    QList<std::pair<QString, QByteArray>> messages;
    for (const QString &name : corpus.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
        QFile file(corpus.filePath(name));
        // One unreadable file empties the whole result, so a test cannot mistake part of the
        // corpus for all of it.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        messages.append({name, file.readAll()});
    }
    return messages;
}

QJsonObject badmailRecordedFields()
{
    QFile file(QStringLiteral(DOVRASK_TESTS_DIR "/data/badmail-fields.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QList<QByteArray> maildirMessages(const QString &maildir)
{
    // In the order they were written: delivery agents do not pad the
    // numbers in their file names, so names alone do not sort.
    QList<std::tuple<QDateTime, QString, QString>> files;
    for (const char *sub : {"new", "cur"})
        for (const QFileInfo &entry : QDir(maildir + QLatin1Char('/') + QLatin1String(sub)).entryInfoList(QDir::Files))
            files.append({entry.lastModified(), entry.fileName(), entry.filePath()});
    // Tuples compare by modification time first; file name and then path decide between equal
    // times.
    std::sort(files.begin(), files.end());
    QList<QByteArray> messages;
    for (const auto &[modified, name, path] : files) {
        QFile file(path);
        // A file can vanish between listing and opening, for instance when a server moves it from
        // new/ to cur/. It is left out of this pass, and waitForMaildirMessages() lists again
        // while it has too few.
        if (file.open(QIODevice::ReadOnly))
            messages.append(file.readAll());
    }
    return messages;
}

QList<QByteArray> waitForMaildirMessages(const QString &maildir, int count, int timeoutMs)
{
    QList<QByteArray> messages;
    // The condition stores each listing in `messages`, so after a timeout the caller still gets
    // what did arrive and has to check the size.
    if (!QTest::qWaitFor([&] { return (messages = maildirMessages(maildir)).size() >= count; }, timeoutMs))
        qWarning() << "expected" << count << "messages in" << maildir << "- got" << messages.size();
    return messages;
}

// The directory name is fixed, so two of these on one root would share mail, configuration and
// log.
Dovecot::Dovecot(const ServerRoot &root, const QString &folderPrefix)
    : m_dir(root.filePath(QStringLiteral("dovecot"))),
      m_certificate(root.certificate()),
      m_key(root.key()),
      m_folderPrefix(folderPrefix),
      m_imapPort(freePort()),
      m_imapsPort(freePort())
{
    ownProcessGroup(m_process);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

Dovecot::~Dovecot()
{
    stop();
}

const char *Dovecot::mailOwner()
{
    if (::geteuid() == 0)
        return "nobody";
    const passwd *self = ::getpwuid(::geteuid());
    return self ? self->pw_name : "nobody";
}

bool Dovecot::ownMail(const QString &path)
{
    const passwd *owner = ::getpwnam(mailOwner());
    return owner && ::chown(QFile::encodeName(path).constData(), owner->pw_uid, owner->pw_gid) == 0;
}

bool Dovecot::start()
{
    for (const char *sub : {"Maildir/cur", "Maildir/new", "Maildir/tmp", "index", "home", "state"})
        QDir().mkpath(m_dir + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(m_dir, QFile::permissions(m_dir.section(QLatin1Char('/'), 0, -2)));
    chownTree(m_dir + QStringLiteral("/Maildir"), mailOwner());
    chownTree(m_dir + QStringLiteral("/index"), mailOwner());
    chownTree(m_dir + QStringLiteral("/home"), mailOwner());
    // As root dovecot changes to its own users; as anyone else every process
    // stays that user, which it must be told of, down to the mail sessions.
    QString accounts = QStringLiteral(R"(default_internal_user = dovecot
default_login_user = dovenull
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=%1/home
}
)").arg(m_dir);
    if (::geteuid() != 0) {
        const group *own = ::getgrgid(::getegid());
        accounts = QStringLiteral(R"(default_internal_user = %2
default_internal_group = %3
default_login_user = %2
first_valid_uid = %4
first_valid_gid = %5
userdb {
  driver = static
  args = home=%1/home
}
)")
                       .arg(m_dir, QString::fromLocal8Bit(mailOwner()),
                            own ? QString::fromLocal8Bit(own->gr_name) : QString::number(::getegid()))
                       .arg(::geteuid())
                       .arg(::getegid());
    }
    QByteArray config = QStringLiteral(R"(base_dir = %1/run
state_dir = %1/state
instance_name = dovrask-test-%2
log_path = %1/dovecot.log
listen = 127.0.0.1
protocols = imap
ssl = yes
ssl_cert = <%3
ssl_key = <%4
disable_plaintext_auth = no
auth_verbose = yes
auth_mechanisms = plain login
%7passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u %1/passwd
}
mail_location = maildir:%1/Maildir:INDEX=%1/index
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = %5
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = %6
    ssl = yes
  }
}
service anvil {
  chroot =
}
)")
                                 .arg(m_dir)
                                 .arg(m_imapPort)
                                 .arg(m_certificate, m_key)
                                 .arg(m_imapPort)
                                 .arg(m_imapsPort)
                                 .arg(accounts)
                                 .toUtf8();
    if (!m_folderPrefix.isEmpty())
        config += "namespace inbox {\n  inbox = yes\n  prefix = " + m_folderPrefix.toUtf8() + "\n  separator = .\n}\n";
    if (!writeFile(m_dir + QStringLiteral("/dovecot.conf"), config)
        || !writeFile(m_dir + QStringLiteral("/passwd"), (kUser + QStringLiteral(":{PLAIN}") + kPassword + '\n').toUtf8())) {
        qWarning().noquote() << "cannot write dovecot's settings in" << m_dir;
        return false;
    }
    QFile::setPermissions(m_dir + QStringLiteral("/passwd"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    m_process.start(QStringLiteral("/usr/sbin/dovecot"),
                    {QStringLiteral("-F"), QStringLiteral("-c"), m_dir + QStringLiteral("/dovecot.conf")});
    if (!m_process.waitForStarted(5000) || !waitForImapGreeting(m_imapPort, m_process)
        || !waitForListening(m_imapsPort, m_process)) {
        qWarning().noquote() << "dovecot did not start:" << log();
        return false;
    }
    return true;
}

bool Dovecot::imap(const QList<QByteArray> &commands)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_imapPort));
    if (!socket.waitForConnected(5000))
        return false;
    // Reads up to the tagged answer, or the greeting.
    const auto answered = [&socket](const QByteArray &tag) {
        // One deadline of 10 s covers the whole answer, however many untagged lines come before
        // it. The space after the tag keeps "t1" from matching "t10 OK". For the greeting the tag
        // is "*", so only "* OK" passes.
        const QDeadlineTimer deadline(10000);
        for (;;) {
            while (!socket.canReadLine())
                if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
                    return false;
            const QByteArray line = socket.readLine();
            if (line.startsWith(tag + ' '))
                return line.startsWith(tag + " OK");
        }
    };
    if (!answered("*"))
        return false;
    // For {"CREATE Panel"} this sends t0 LOGIN, t1 CREATE Panel and t2 LOGOUT, each only after the
    // one before was answered OK. The first refusal ends the session, but commands already carried
    // out keep their effect. LOGIN without TLS works because the configuration sets
    // disable_plaintext_auth to no.
    QList<QByteArray> all{"LOGIN " + kUser.toUtf8() + ' ' + kPassword.toUtf8()};
    all += commands;
    all << "LOGOUT";
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QByteArray tag = 't' + QByteArray::number(i);
        socket.write(tag + ' ' + all[i] + "\r\n");
        if (!answered(tag))
            return false;
    }
    return true;
}

void Dovecot::stop()
{
    // SIGKILL gives the master no chance to end its children, so the signal has to go to the whole
    // group.
    killGroup(m_process, SIGKILL);
}

QString Dovecot::log() const
{
    QFile file(m_dir + QStringLiteral("/dovecot.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

SmtpServer::SmtpServer(const ServerRoot &root, Mode mode)
    : m_dir(root.filePath(QStringLiteral("smtp"))),
      m_certificate(root.certificate()),
      m_key(root.key()),
      m_mode(mode),
      m_port(freePort())
{
    ownProcessGroup(m_process);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

SmtpServer::~SmtpServer()
{
    stop();
}

bool SmtpServer::start()
{
    // Indexed by the value of Mode, so the order must match the enum: Smtps is 2 and picks
    // "smtps".
    static const char *const modes[] = {"plain", "starttls", "smtps"};
    QStringList arguments{QStringLiteral(DOVRASK_TESTS_DIR "/util/smtpserver.py"), QString::number(m_port), maildir(),
                          QLatin1String(modes[int(m_mode)])};
    // A plain server gets neither certificate nor login; the other two modes pass all four as
    // extra arguments.
    if (m_mode != Mode::Plain)
        arguments << m_certificate << m_key << kUser << kPassword;
    m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
    // Standard error is forwarded separately, so what is read here is only what the script prints
    // on standard output.
    if (!m_process.waitForStarted(5000) || !m_process.waitForReadyRead(15000))
        return false;
    return m_process.readAllStandardOutput().contains("ready");
}

void SmtpServer::stop()
{
    killGroup(m_process, SIGTERM);
}

} // namespace testutil
