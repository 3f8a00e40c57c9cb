// Outgoing delivery: the SMTP client against a real server (aiosmtpd) and
// against small scripted servers that misbehave, and the sendmail program
// stood in for by a script.

#include "mail/net/mailconnection.h"
#include "mail/net/sasl.h"
#include "mail/send/transport.h"
#include "util/cannedserver.h"
#include "util/memory.h"
#include "util/servers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mail;
using namespace testutil;

Q_DECLARE_METATYPE(DeliveryResult::Kind)
Q_DECLARE_METATYPE(SmtpServer::Mode)
Q_DECLARE_METATYPE(Endpoint::Kind)

namespace {

const QByteArray kFrom = "panel@example.org";
const QByteArray kTo = "boss@example.org";
// A line opening with a dot, one that is only a dot, a bare LF and 8-bit text.
const QByteArray kMessage = "From: panel@example.org\r\nTo: boss@example.org\r\nSubject: lamps\r\n\r\n"
                            "Lamp 2 is on.\r\n.hidden line\r\n.\r\n..two dots\nbare LF above\r\n"
                            "caf\xc3\xa9\r\n";

const char *kindName(DeliveryResult::Kind kind)
{
    switch (kind) {
    case DeliveryResult::Kind::Sent:
        return "Sent";
    case DeliveryResult::Kind::Temporary:
        return "Temporary";
    case DeliveryResult::Kind::Permanent:
        return "Permanent";
    }
    return "?";
}

QByteArray describe(const DeliveryResult &result)
{
    return QByteArray(kindName(result.kind)) + (result.authenticationFailed ? " (login refused): " : ": ")
           + result.detail.toUtf8();
}

// What the server stored, without the headers it added, with LF line ends.
QByteArray withoutEnvelope(const QByteArray &stored)
{
    QByteArray out;
    for (const QByteArray &line : stored.split('\n'))
        if (!line.startsWith("X-Peer:") && !line.startsWith("X-MailFrom:") && !line.startsWith("X-RcptTo:"))
            out += line + '\n';
    out.chop(1);
    return out.replace("\r\n", "\n");
}

// Everything logged, so that a test can look for what must never be there.
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_log.append(message);
    if (type != QtDebugMsg)
        g_previousHandler(type, context, message);
}

TransportSettings smtpSettings(Endpoint::Kind kind, int port, const ServerRoot *root)
{
    TransportSettings settings;
    settings.endpoint.kind = kind;
    settings.endpoint.host = QStringLiteral("127.0.0.1");
    settings.endpoint.port = port;
    if (root)
        settings.tls.extraCaCertificates = QSslCertificate::fromPath(root->certificate());
    settings.heloName = "panel.example.org";
    return settings;
}

} // namespace

class tst_Transport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void smtpData_data();
    void smtpData();
    void addresses_data();
    void addresses();
    void tokenResponses_data();
    void tokenResponses();

    void sendmail_data();
    void sendmail();

    void smtpServer_data();
    void smtpServer();
    void refusedRecipientKeepsSession();
    void reconnectsWhenKeptSessionDropped();
    void cannedServer_data();
    void cannedServer();
    void cancelDuringHang();
    void floodedReplies_data();
    void floodedReplies();
};

void tst_Transport::initTestCase()
{
    // The SMTP trace is recorded, not shown.
    QLoggingCategory::setFilterRules(QStringLiteral("dovrask.mail.debug=true"));
    g_previousHandler = qInstallMessageHandler(recordMessage);
}

void tst_Transport::smtpData_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("CRLF kept") << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("LF and CR made CRLF") << QByteArray("a\nb\rc") << QByteArray("a\r\nb\r\nc\r\n.\r\n");
    QTest::newRow("dots doubled at line start")
        << QByteArray(".a\r\nb.c\r\n.\r\n..\n") << QByteArray("..a\r\nb.c\r\n..\r\n...\r\n.\r\n");
    QTest::newRow("dot first of all") << QByteArray(".") << QByteArray("..\r\n.\r\n");
    QTest::newRow("empty") << QByteArray() << QByteArray(".\r\n");
    QTest::newRow("empty lines kept") << QByteArray("a\n\n\r\n") << QByteArray("a\r\n\r\n\r\n.\r\n");
}

void tst_Transport::smtpData()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, wire);
    QCOMPARE(mail::smtpData(message), wire);
}

void tst_Transport::addresses_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("usable");
    QTest::newRow("plain") << QByteArray("boss@example.org") << true;
    QTest::newRow("plus and dots") << QByteArray("first.last+tag@mail.example.org") << true;
    QTest::newRow("local only") << QByteArray("root") << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("space") << QByteArray("boss @example.org") << false;
    QTest::newRow("CRLF") << QByteArray("boss@example.org\r\nRCPT TO:<x@y>") << false;
    QTest::newRow("angle bracket") << QByteArray("boss@example.org>") << false;
    QTest::newRow("control") << QByteArray("boss\x01@example.org") << false;
    QTest::newRow("NUL") << QByteArray("boss\0@example.org", 17) << false;
    QTest::newRow("8-bit") << QByteArray("caf\xc3\xa9@example.org") << false;
    QTest::newRow("option-like") << QByteArray("-oQ/tmp") << false;
    QTest::newRow("too long") << QByteArray(250, 'a') + "@b.cd" << false;
}

void tst_Transport::addresses()
{
    QFETCH(QByteArray, address);
    QFETCH(bool, usable);
    QCOMPARE(isUsableAddress(address), usable);
}

void tst_Transport::tokenResponses_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QByteArray>("errorReply");
    // The examples of the mechanisms' own documents.
    QTest::newRow("XOAUTH2") << "xoauth2" << QByteArray("someuser@example.com") << "imap.example.com" << 993
                             << QByteArray("ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")
                             << QByteArray("dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52"
                                           "YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==")
                             << QByteArray();
    QTest::newRow("OAUTHBEARER") << " OAuthBearer " << QByteArray("user@example.com") << "server.example.com" << 143
                                 << QByteArray("vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg==")
                                 << QByteArray("bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAW"
                                               "F1dGg9QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2c9PQEB")
                                 << QByteArray("AQ==");
    // ',' and '=' would end the authorization identity early.
    QTest::newRow("OAUTHBEARER, identity escaped")
        << "oauthbearer" << QByteArray("a,b=c") << "h" << 1 << QByteArray("t")
        << QByteArray("n,a=a=2Cb=3Dc,\x01host=h\x01port=1\x01" "auth=Bearer t\x01\x01").toBase64() << QByteArray("AQ==");
}

void tst_Transport::tokenResponses()
{
    QFETCH(QString, setting);
    QFETCH(QByteArray, user);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QByteArray, token);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, errorReply);
    const std::optional<SignIn> signIn = parseSignIn(setting);
    QVERIFY(signIn && *signIn != SignIn::Password);
    QCOMPARE(mechanismName(*signIn), setting.trimmed().toUpper().toLatin1());
    QCOMPARE(tokenResponse(*signIn, user, host, port, token), expected);
    QCOMPARE(errorChallengeReply(*signIn), errorReply);
    for (const char *other : {"", "password", "PASSWORD"})
        QCOMPARE(parseSignIn(QLatin1String(other)), std::optional<SignIn>(SignIn::Password));
    QCOMPARE(parseSignIn(QStringLiteral("kerberos")), std::nullopt);
}

void tst_Transport::sendmail_data()
{
    QTest::addColumn<QString>("tail"); // null: no program there
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<DeliveryResult::Kind>("kind");
    QTest::addColumn<QString>("detail");

    using K = DeliveryResult::Kind;
    QTest::newRow("accepted") << "exit 0" << kFrom << kTo << K::Sent << QString();
    QTest::newRow("no such user") << "echo 'boss: no such user' >&2; exit 67" << kFrom << kTo << K::Permanent
                                  << "no such user";
    QTest::newRow("data error") << "exit 65" << kFrom << kTo << K::Permanent << "exited with 65";
    QTest::newRow("no such host") << "exit 68" << kFrom << kTo << K::Permanent << "exited with 68";
    QTest::newRow("queue full") << "echo 'try later' >&2; exit 75" << kFrom << kTo << K::Temporary << "try later";
    QTest::newRow("other failure") << "exit 1" << kFrom << kTo << K::Temporary << "exited with 1";
    QTest::newRow("crash") << "kill -KILL $$" << kFrom << kTo << K::Temporary << "signal 9";
    QTest::newRow("missing program") << QString() << kFrom << kTo << K::Temporary << "cannot start";
    QTest::newRow("bad recipient") << "exit 0" << kFrom << QByteArray("a b@example.org") << K::Permanent
                                   << "recipient address";
    QTest::newRow("option as recipient") << "exit 0" << kFrom << QByteArray("-oQ/tmp") << K::Permanent
                                         << "recipient address";
    QTest::newRow("bad sender") << "exit 0" << QByteArray("x\r\n@y") << kTo << K::Permanent << "sender address";
}

void tst_Transport::sendmail()
{
    QFETCH(QString, tail);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(DeliveryResult::Kind, kind);
    QFETCH(QString, detail);

    QTemporaryDir dir;
    TransportSettings settings;
    settings.endpoint.kind = Endpoint::Kind::Sendmail;
    settings.endpoint.path = dir.filePath(QStringLiteral("sendmail"));
    if (!tail.isNull()) {
        QFile script(settings.endpoint.path);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1/args'\ncat > '%1/stdin'\n%2\n")
                         .arg(dir.path(), tail)
                         .toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    Cancellation cancellation;
    const auto transport = makeTransport(settings, cancellation);
    const DeliveryResult result = transport->deliver(from, to, kMessage);
    QVERIFY2(result.kind == kind, describe(result));
    QVERIFY2(result.detail.contains(detail), describe(result));

    QFile args(dir.filePath(QStringLiteral("args"))), input(dir.filePath(QStringLiteral("stdin")));
    // A bad address never reaches the command line.
    if (tail.isNull() || !isUsableAddress(from) || !isUsableAddress(to)) {
        QVERIFY(!args.exists());
        return;
    }
    QVERIFY(args.open(QIODevice::ReadOnly) && input.open(QIODevice::ReadOnly));
    QCOMPARE(args.readAll(), "-i\n-f\n" + from + "\n--\n" + to + '\n');
    QCOMPARE(input.readAll(), QByteArray(kMessage).replace("\r\n", "\n"));
}

void tst_Transport::smtpServer_data()
{
    QTest::addColumn<SmtpServer::Mode>("mode");
    QTest::addColumn<Endpoint::Kind>("kind");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("serverAuth");
    QTest::addColumn<QByteArray>("excluded");
    QTest::addColumn<DeliveryResult::Kind>("result");
    QTest::addColumn<bool>("authenticationFailed");

    using M = SmtpServer::Mode;
    using E = Endpoint::Kind;
    using K = DeliveryResult::Kind;
    const QString user = SmtpServer::kUser, password = SmtpServer::kPassword, none;
    QTest::newRow("plain") << M::Plain << E::Smtp << none << none << QByteArray() << QByteArray() << K::Sent << false;
    QTest::newRow("plain, login but none offered")
        << M::Plain << E::Smtp << user << password << QByteArray() << QByteArray() << K::Temporary << false;
    QTest::newRow("STARTTLS with login") << M::StartTls << E::Smtp << user << password << QByteArray() << QByteArray()
                                         << K::Sent << false;
    QTest::newRow("STARTTLS with AUTH LOGIN only")
        << M::StartTls << E::Smtp << user << password << QByteArray() << QByteArray("PLAIN") << K::Sent << false;
    QTest::newRow("STARTTLS without login")
        << M::StartTls << E::Smtp << none << none << QByteArray("optional") << QByteArray() << K::Sent << false;
    QTest::newRow("STARTTLS, login required, none given")
        << M::StartTls << E::Smtp << none << none << QByteArray() << QByteArray() << K::Temporary << true;
    QTest::newRow("STARTTLS wrong password")
        << M::StartTls << E::Smtp << user << "wrong" << QByteArray() << QByteArray() << K::Temporary << true;
    QTest::newRow("STARTTLS no password")
        << M::StartTls << E::Smtp << user << none << QByteArray() << QByteArray() << K::Temporary << true;
    QTest::newRow("SMTPS with login") << M::Smtps << E::Smtps << user << password << QByteArray() << QByteArray()
                                      << K::Sent << false;
    QTest::newRow("SMTPS without login") << M::Smtps << E::Smtps << none << none << QByteArray("optional")
                                         << QByteArray() << K::Sent << false;
    QTest::newRow("SMTPS wrong password")
        << M::Smtps << E::Smtps << user << "wrong" << QByteArray() << QByteArray() << K::Temporary << true;
    QTest::newRow("SMTPS wrong password, AUTH LOGIN")
        << M::Smtps << E::Smtps << user << "wrong" << QByteArray() << QByteArray("PLAIN") << K::Temporary << true;
}

void tst_Transport::smtpServer()
{
    QFETCH(SmtpServer::Mode, mode);
    QFETCH(Endpoint::Kind, kind);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArray, serverAuth);
    QFETCH(QByteArray, excluded);
    QFETCH(DeliveryResult::Kind, result);
    QFETCH(bool, authenticationFailed);

    ServerRoot root;
    QVERIFY(root.isValid());
    SmtpServer server(root, mode);
    {
        const auto unset = qScopeGuard([] {
            qunsetenv("SMTPSERVER_AUTH");
            qunsetenv("SMTPSERVER_AUTH_EXCLUDE");
        });
        qputenv("SMTPSERVER_AUTH", serverAuth);
        qputenv("SMTPSERVER_AUTH_EXCLUDE", excluded);
        QVERIFY(server.start());
    }
    TransportSettings settings = smtpSettings(kind, server.port(), &root);
    settings.endpoint.user = user;
    int asked = 0;
    settings.password = [&] {
        ++asked;
        return password.toStdString();
    };
    Cancellation cancellation;
    const auto transport = makeTransport(settings, cancellation);
    g_log.clear();
    const DeliveryResult delivery = transport->deliver(kFrom, kTo, kMessage);
    transport->close();
    QVERIFY2(delivery.kind == result, describe(delivery));
    QCOMPARE(delivery.authenticationFailed, authenticationFailed);
    QVERIFY(asked <= 1);
    // The trace shows the exchange, never the secret in any form.
    QVERIFY(g_log.join(QLatin1Char('\n')).contains(QLatin1String("SMTP > EHLO panel.example.org")));
    const QByteArray secret = password.toUtf8();
    const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + secret;
    for (const QString &line : std::as_const(g_log) + QStringList{delivery.detail})
        if (!secret.isEmpty())
            for (const QByteArray &form : {secret, secret.toBase64(), plain.toBase64()})
                QVERIFY2(!line.contains(QLatin1String(form)), qPrintable(line));
    if (result != DeliveryResult::Kind::Sent) {
        QTest::qWait(200);
        QVERIFY(maildirMessages(server.maildir()).isEmpty());
        return;
    }
    QVERIFY2(delivery.detail.startsWith(QLatin1String("250")), describe(delivery));
    const QList<QByteArray> messages = waitForMaildirMessages(server.maildir(), 1);
    QCOMPARE(messages.size(), 1);
    QVERIFY(messages[0].contains("\nX-MailFrom: " + kFrom + '\n'));
    QVERIFY(messages[0].contains("\nX-RcptTo: " + kTo + '\n'));
    // The dots come back as written, the bare LF as a line end.
    QCOMPARE(withoutEnvelope(messages[0]), QByteArray(kMessage).replace("\r\n", "\n"));
}

void tst_Transport::refusedRecipientKeepsSession()
{
    ServerRoot root;
    QVERIFY(root.isValid());
    SmtpServer server(root, SmtpServer::Mode::StartTls);
    {
        const auto unset = qScopeGuard([] { qunsetenv("SMTPSERVER_REFUSE"); });
        qputenv("SMTPSERVER_REFUSE", "gone@example.org");
        QVERIFY(server.start());
    }
    TransportSettings settings = smtpSettings(Endpoint::Kind::Smtp, server.port(), &root);
    settings.endpoint.user = SmtpServer::kUser;
    int asked = 0;
    settings.password = [&] {
        ++asked;
        return SmtpServer::kPassword.toStdString();
    };
    Cancellation cancellation;
    const auto transport = makeTransport(settings, cancellation);

    DeliveryResult result = transport->deliver(kFrom, "gone@example.org", kMessage);
    QVERIFY2(result.kind == DeliveryResult::Kind::Permanent, describe(result));
    QVERIFY2(result.detail.contains(QLatin1String("550 5.1.1 <gone@example.org>")), describe(result));
    result = transport->deliver(kFrom, "bad address@example.org", kMessage);
    QVERIFY2(result.kind == DeliveryResult::Kind::Permanent, describe(result));
    for (int i = 0; i < 2; ++i) {
        result = transport->deliver(kFrom, kTo, kMessage);
        QVERIFY2(result.kind == DeliveryResult::Kind::Sent, describe(result));
    }
    transport->close();
    // One session for all of them: one login.
    QCOMPARE(asked, 1);
    const QList<QByteArray> messages = waitForMaildirMessages(server.maildir(), 2);
    QCOMPARE(messages.size(), 2);
    for (const QByteArray &message : messages)
        QVERIFY(message.contains("\nX-RcptTo: " + kTo + '\n'));
}

void tst_Transport::reconnectsWhenKeptSessionDropped()
{
    // The server hangs up when the kept session's next command comes.
    CannedServer server("220 hi\r\n",
                        {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "CLOSE"}, 0);
    Cancellation cancellation;
    const auto transport = makeTransport(smtpSettings(Endpoint::Kind::Smtp, server.port(), nullptr), cancellation);
    for (int i = 0; i < 2; ++i) {
        const DeliveryResult result = transport->deliver(kFrom, kTo, kMessage);
        QVERIFY2(result.kind == DeliveryResult::Kind::Sent, describe(result));
    }
    QCOMPARE(server.connections(), 2);
}

void tst_Transport::cannedServer_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArrayList>("answers");
    QTest::addColumn<int>("byteDelayMs");
    QTest::addColumn<int>("commandTimeoutMs");
    QTest::addColumn<int>("messageTimeoutMs");
    QTest::addColumn<DeliveryResult::Kind>("kind");
    QTest::addColumn<QString>("detail");
    // A sanity bound, well below what the timeouts would allow without it; 0: none.
    QTest::addColumn<int>("boundMs");

    using K = DeliveryResult::Kind;
    const QByteArray hi = "220 hi\r\n", ok = "250 ok\r\n";
    const QByteArrayList session{ok, ok, ok, "354 go\r\n", "250 queued as 7\r\n"};
    QTest::newRow("nothing listening") << false << QByteArray() << QByteArrayList() << 0 << 15000 << 60000
                                       << K::Temporary << "cannot connect" << 10000;
    QTest::newRow("silent") << true << QByteArray() << QByteArrayList() << 0 << 1000 << 60000 << K::Temporary
                            << "timed out" << 8000;
    // Each answer comes in 2 s, within the command timeout; the message's
    // own deadline ends it.
    QTest::newRow("drips a byte at a time") << true << hi << QByteArrayList{ok} << 250 << 3000 << 4000 << K::Temporary
                                            << "took longer than 4000 ms" << 8000;
    QTest::newRow("whole session") << true << hi << session << 0 << 15000 << 60000 << K::Sent << "250 queued as 7" << 0;
    QTest::newRow("HELO after EHLO refused")
        << true << hi << QByteArrayList{"502 no\r\n"} + session << 0 << 15000 << 60000 << K::Sent << "250 queued" << 0;
    QTest::newRow("multi-line EHLO") << true << QByteArray("220-hi\r\n220 there\r\n")
                                     << QByteArrayList{"250-hi\r\n250-SIZE 1000\r\n250 8BITMIME\r\n"} + session.mid(1)
                                     << 0 << 15000 << 60000 << K::Sent << "250 queued" << 0;
    QTest::newRow("4xx at RCPT") << true << hi << QByteArrayList{ok, ok, "451 4.3.0 later\r\n"} << 0 << 15000 << 60000
                                 << K::Temporary << "put off RCPT TO: 451 4.3.0 later" << 0;
    QTest::newRow("5xx at MAIL") << true << hi << QByteArrayList{ok, "553 5.1.8 bad sender\r\n", ok} << 0 << 15000
                                 << 60000 << K::Permanent << "refused the sender: 553 5.1.8 bad sender" << 0;
    QTest::newRow("5xx at DATA") << true << hi << QByteArrayList{ok, ok, ok, "554 no\r\n"} << 0 << 15000 << 60000
                                 << K::Permanent << "refused the message: 554 no" << 0;
    QTest::newRow("5xx after the message")
        << true << hi << QByteArrayList{ok, ok, ok, "354 go\r\n", "552 too big\r\n", ok} << 0 << 15000 << 60000
        << K::Permanent << "refused the message: 552 too big" << 0;
    QTest::newRow("turned away") << true << QByteArray("554 go away\r\n") << QByteArrayList() << 0 << 15000 << 60000
                                 << K::Temporary << "turned the connection away: 554 go away" << 0;
    QTest::newRow("not a reply") << true << QByteArray("hello there\r\n") << QByteArrayList() << 0 << 15000 << 60000
                                 << K::Temporary << "malformed" << 0;
    QTest::newRow("two-digit code") << true << QByteArray("22 hi\r\n") << QByteArrayList() << 0 << 15000 << 60000
                                    << K::Temporary << "malformed" << 0;
    QTest::newRow("codes differ") << true << QByteArray("220-one\r\n230 two\r\n") << QByteArrayList() << 0 << 15000
                                  << 60000 << K::Temporary << "different codes" << 0;
    QTest::newRow("bare LF") << true << QByteArray("220 hi\n") << QByteArrayList() << 0 << 15000 << 60000
                             << K::Temporary << "CRLF" << 0;
    QTest::newRow("line too long") << true << "220 " + QByteArray(5000, 'x') + "\r\n"
                                   << QByteArrayList() << 0 << 15000 << 60000 << K::Temporary << "longer than 4096"
                                   << 0;
    QTest::newRow("too many lines") << true << QByteArray("220-x\r\n").repeated(100) + "220 x\r\n"
                                    << QByteArrayList() << 0 << 15000 << 60000 << K::Temporary << "more than 100 lines"
                                    << 0;
    QTest::newRow("answer to nothing") << true << hi + "250 extra\r\n"
                                       << QByteArrayList{ok} << 0 << 15000 << 60000 << K::Temporary
                                       << "an answer to nothing" << 0;
    // Answers someone on the line put behind the 220, still in plain text:
    // already read into the client's buffer, or (the 220 padded to exactly
    // what the client reads at once) still waiting in the socket.
    QTest::newRow("plain text after STARTTLS, read with the 220")
        << true << hi << QByteArrayList{"250-hi\r\n250 STARTTLS\r\n", "220 go\r\n250 injected\r\n"} << 0 << 15000
        << 60000 << K::Temporary << "more after agreeing to TLS" << 0;
    const QByteArray padded220 = "220 " + QByteArray(4096 - 6, 'x') + "\r\n";
    QTest::newRow("plain text after STARTTLS, in the socket")
        << true << hi << QByteArrayList{"250-hi\r\n250 STARTTLS\r\n", padded220 + "250-hi\r\n250 AUTH PLAIN\r\n235 ok\r\n"}
        << 0 << 15000 << 60000 << K::Temporary << "more after agreeing to TLS" << 0;
}

void tst_Transport::cannedServer()
{
    QFETCH(bool, listening);
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArrayList, answers);
    QFETCH(int, byteDelayMs);
    QFETCH(int, commandTimeoutMs);
    QFETCH(int, messageTimeoutMs);
    QFETCH(DeliveryResult::Kind, kind);
    QFETCH(QString, detail);
    QFETCH(int, boundMs);

    std::optional<CannedServer> server;
    if (listening)
        server.emplace(greeting, answers, byteDelayMs);
    TransportSettings settings = smtpSettings(Endpoint::Kind::Smtp, listening ? server->port() : freePort(), nullptr);
    settings.commandTimeoutMs = commandTimeoutMs;
    settings.messageTimeoutMs = messageTimeoutMs;
    Cancellation cancellation;
    const auto transport = makeTransport(settings, cancellation);
    QElapsedTimer elapsed;
    elapsed.start();
    const DeliveryResult result = transport->deliver(kFrom, kTo, kMessage);
    const qint64 took = elapsed.elapsed();
    QVERIFY2(result.kind == kind, describe(result));
    QVERIFY2(result.detail.contains(detail), describe(result));
    QVERIFY(!result.authenticationFailed);
    if (boundMs > 0)
        QVERIFY2(took < boundMs, QByteArray::number(took));
}

void tst_Transport::cancelDuringHang()
{
    CannedServer server(QByteArray(), {}, 0);
    TransportSettings settings = smtpSettings(Endpoint::Kind::Smtp, server.port(), nullptr);
    settings.commandTimeoutMs = 60000;
    settings.messageTimeoutMs = 120000;
    Cancellation cancellation;
    const auto transport = makeTransport(settings, cancellation);
    QElapsedTimer sinceCancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sinceCancel.start();
        cancellation.cancel();
    });
    const DeliveryResult result = transport->deliver(kFrom, kTo, kMessage);
    const qint64 took = sinceCancel.elapsed();
    canceller.join();
    QVERIFY2(result.kind == DeliveryResult::Kind::Temporary, describe(result));
    QVERIFY2(result.detail.contains(QLatin1String("stopping")), describe(result));
    // A sanity bound, far below the command timeout.
    QVERIFY2(took < 1000, QByteArray::number(took));
}

void tst_Transport::floodedReplies_data()
{
    QTest::addColumn<QByteArrayList>("answers");
    QTest::addColumn<int>("byteDelayMs");
    QTest::addColumn<DeliveryResult::Kind>("kind");
    // Of the two deliveries, the copies the server received.
    QTest::addColumn<int>("copies");
    // The server took the message, and the log says once that its answer broke off.
    QTest::addColumn<bool>("takenThenBroken");

    using K = DeliveryResult::Kind;
    const QByteArray ok = "250 ok\r\n", go = "354 go\r\n";
    const QByteArray flood = QByteArray("250-more\r\n").repeated(10000);
    QTest::newRow("10,000 lines after the data, then 250")
        << QByteArrayList{ok, ok, ok, go, "250-queued as 7\r\n" + flood + ok} << 0 << K::Sent << 2 << true;
    QTest::newRow("10,000 lines after the data, no last line")
        << QByteArrayList{ok, ok, ok, go, "250-queued as 7\r\n" + flood} << 0 << K::Sent << 2 << true;
    QTest::newRow("a 250 after the data, then lines of other codes")
        << QByteArrayList{ok, ok, ok, go, "250-queued as 7\r\n554-no\r\n554 no\r\n"} << 0 << K::Sent << 2 << true;
    // Each byte a millisecond or more: 20 KB of lines outlast the deadline (1 s).
    QTest::newRow("lines after the data past the deadline")
        << QByteArrayList{ok, ok, ok, go, "250-queued as 7\r\n" + ("250-" + QByteArray(200, 'x') + "\r\n").repeated(100)}
        << 1 << K::Sent << 2 << true;
    // The first line says its code with its first four bytes.
    QTest::newRow("a 250 after the data longer than a line's bound")
        << QByteArrayList{ok, ok, ok, go, "250 " + QByteArray(5000, 'x') + "\r\n"} << 0 << K::Sent << 2 << true;
    QTest::newRow("a 250 after the data cut short by the deadline")
        << QByteArrayList{ok, ok, ok, go, "250 queu"} << 0 << K::Sent << 2 << true;
    QTest::newRow("a reply cut short before its code is whole")
        << QByteArrayList{ok, ok, ok, go, "250"} << 0 << K::Temporary << 2 << false;
    // The code is the first line's.
    QTest::newRow("451 after the data, then 10,000 lines")
        << QByteArrayList{ok, ok, ok, go, "451-later\r\n" + QByteArray("451-later\r\n").repeated(10000)} << 0
        << K::Temporary << 2 << false;
    // Before the data nothing was committed: the message waits.
    QTest::newRow("10,000 lines on MAIL")
        << QByteArrayList{ok, "250-sender ok\r\n" + flood + ok, ok, go, ok} << 0 << K::Temporary << 0 << false;
    QTest::newRow("10,000 lines on RCPT")
        << QByteArrayList{ok, ok, "250-recipient ok\r\n" + flood + ok, go, ok} << 0 << K::Temporary << 0 << false;
    QTest::newRow("10,000 lines on DATA")
        << QByteArrayList{ok, ok, ok, "354-go\r\n" + QByteArray("354-go\r\n").repeated(10000) + go, ok} << 0
        << K::Temporary << 0 << false;
    QTest::newRow("10,000 lines on EHLO")
        << QByteArrayList{"250-hi\r\n" + flood + ok, ok, ok, go, ok} << 0 << K::Temporary << 0 << false;
}

// A reply's code is its first line's, and a reply is read within its bounds:
// once the server has said 2xx to the data the message went, whatever follows.
void tst_Transport::floodedReplies()
{
    QFETCH(QByteArrayList, answers);
    QFETCH(int, byteDelayMs);
    QFETCH(DeliveryResult::Kind, kind);
    QFETCH(int, copies);
    QFETCH(bool, takenThenBroken);

    CannedServer server("220 hi\r\n", answers, byteDelayMs);
    TransportSettings settings = smtpSettings(Endpoint::Kind::Smtp, server.port(), nullptr);
    settings.commandTimeoutMs = 1000;
    settings.messageTimeoutMs = 3000;
    Cancellation cancellation;
    const auto transport = makeTransport(settings, cancellation);
    g_log.clear();
    resetPeakMemory();
    const qint64 before = memoryKb("VmRSS");
    for (int i = 0; i < 2; ++i) {
        QElapsedTimer elapsed;
        elapsed.start();
        const DeliveryResult result = transport->deliver(kFrom, kTo, kMessage);
        qInfo().noquote() << "delivery" << i + 1 << "in" << elapsed.elapsed() << "ms:" << describe(result).left(120);
        QVERIFY2(result.kind == kind, describe(result));
    }
    transport->close();
    qInfo() << "peak resident memory" << memoryKb("VmHWM") - before << "kB above the start";
    QCOMPARE(int(server.received().count(".\r\n")), copies);
    // A broken-off session is not used again: the second delivery connects anew, not after trying it.
    QCOMPARE(server.connections(), 2);
    QVERIFY(!g_log.join(QLatin1Char('\n')).contains(QLatin1String("the kept connection is gone")));
    const qsizetype told = std::count_if(g_log.begin(), g_log.end(), [](const QString &line) {
        return line.contains(QLatin1String("took the message")) && line.contains(QLatin1String("dropped"));
    });
    QCOMPARE(told, takenThenBroken ? 2 : 0);
}

QTEST_GUILESS_MAIN(tst_Transport)
#include "tst_transport.moc"
