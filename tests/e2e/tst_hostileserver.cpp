// IMAP servers that lie or fail in ways tied to one message or to the whole
// mailbox, played by the scripted server: whatever they do, every command
// is carried out once, in mail order, and the user hears of the fault once.

#include "app/port.h"
#include "mail/mailclient.h"
#include "util/commandmail.h"
#include "util/fakes.h"
#include "util/maillog.h"
#include "util/panel.h"
#include "util/quickmailsettings.h"
#include "util/scriptedserver.h"

#include <QApplication>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace testutil;
using Service = ScriptedServer::Service;

namespace {

constexpr int kPollMs = 200;

// What the mail client told the user, in order; an empty text ends a problem.
struct Told {
    void operator()(mail::MailArea, const QString &problem)
    {
        const QMutexLocker lock(&mutex);
        problems << problem;
    }
    QStringList all() const
    {
        const QMutexLocker lock(&mutex);
        return problems;
    }
    mutable QMutex mutex;
    QStringList problems;
};

struct Rig {
    bool start() { return dir.isValid() && server.start(); }
    void load(int firstRetryMs = 100, int longestRetryMs = 400)
    {
        mail::MailSettings settings = quickMailSettings(dir.filePath(QStringLiteral("outbox")));
        settings.passwordCommand = QStringLiteral("echo '%1'").arg(ScriptedServer::kPassword);
        settings.store = QStringLiteral("imap://%1@127.0.0.1:%2").arg(ScriptedServer::kUser).arg(server.imapPort());
        settings.transport = QStringLiteral("smtp://127.0.0.1:%1").arg(server.smtpPort());
        settings.firstRetryMs = firstRetryMs;
        settings.longestRetryMs = longestRetryMs;
        settings.problemListener = [this](mail::MailArea area, const QString &problem) { told(area, problem); };
        panel = std::make_unique<RealPanel>(link, settings, app::PortTimings{0, kPollMs, 45000});
        panel->port->load();
    }
    // Command mails by their place in kCommands.
    bool deliver(std::initializer_list<int> commands)
    {
        for (int command : commands)
            if (server.addMessage(commandMail(kCommands[command])) == 0)
                return false;
        return true;
    }
    QByteArray why() const
    {
        return "codes written " + link.written + "\nserver log (tail):\n" + server.log().right(3000).toUtf8();
    }
    qint64 connections() const { return server.counters(Service::Imap).connections; }

    ScriptedServer server;
    QTemporaryDir dir;
    RecordingLink link;
    Told told;
    MailLog log;
    std::unique_ptr<RealPanel> panel;
};

int linesWith(const QStringList &lines, const QString &text)
{
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString &line) { return line.contains(text); }));
}

} // namespace

class tst_HostileServer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void messageThatBreaksTheConnection_data();
    void messageThatBreaksTheConnection();
    void lyingMailbox_data();
    void lyingMailbox();
    void untrustedUidValidity_data();
    void untrustedUidValidity();
    void renumberedWhileOpen();
};

void tst_HostileServer::messageThatBreaksTheConnection_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("uids");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("passedOver");
    QTest::newRow("closed in its literal") << "close-mid-literal" << "2" << QByteArray("acd") << 1;
    QTest::newRow("BYE in its FETCH") << "bye-mid-fetch" << "2" << QByteArray("acd") << 1;
    // The second one breaks the connection after the first was passed over:
    // the reconnect must not bring the first back.
    QTest::newRow("two in a row, closed in their literals") << "close-mid-literal" << "2,3" << QByteArray("ad") << 2;
}

// A message that breaks the connection each time it is read is shown empty
// after its retries, once, with one log line; the commands behind it are
// carried out.
void tst_HostileServer::messageThatBreaksTheConnection()
{
    QFETCH(QString, mode);
    QFETCH(QString, uids);
    QFETCH(QByteArray, expected);
    QFETCH(int, passedOver);
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.server.setImapMode(mode, {QStringLiteral("uid=") + uids, QStringLiteral("times=0")}));
    QVERIFY(rig.deliver({0, 1, 2, 3}));
    rig.load();
    QVERIFY2(rig.link.cameToWrite(expected, 30000, 1500), rig.why());
    QCOMPARE(linesWith(rig.log.warnings(), QStringLiteral("each time it was read")), passedOver);
    // A reconnect later reads none of them again.
    const qint64 faults = rig.server.counters(Service::Imap).faults;
    QVERIFY(rig.server.restart(Service::Imap, 100));
    QVERIFY(rig.deliver({4}));
    QVERIFY2(rig.link.cameToWrite(expected + '1', 15000, 1000), rig.why());
    QCOMPARE(rig.server.counters(Service::Imap).faults, faults);
    QCOMPARE(linesWith(rig.log.warnings(), QStringLiteral("each time it was read")), passedOver);
}

void tst_HostileServer::lyingMailbox_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("lie");
    QTest::newRow("UIDs that go backwards") << "repeat-uid" << QStringList{"order=swap", "times=0"} << "out of order";
    QTest::newRow("two messages with one UID") << "repeat-uid" << QStringList{"times=0"} << "out of order";
    // Told at each refresh, once every message is read.
    QTest::newRow("fewer messages without EXPUNGE") << "shrink-exists" << QStringList{"times=0"} << "without EXPUNGE";
}

// A server that lies about the whole mailbox at every open is refused with
// growing pauses, one log line and one notification, and believed again
// once it behaves.
void tst_HostileServer::lyingMailbox()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, options);
    QFETCH(QString, lie);
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.server.setImapMode(mode, options));
    QVERIFY(rig.deliver({0, 1, 2}));
    rig.load(100, 1600);
    QTest::qWait(4000);
    // 100, 200, 400, 800, 1600 ms: six opens at most in four seconds (at
    // once after each open, forty).
    const qint64 opens = rig.connections();
    QVERIFY2(opens >= 2 && opens <= 7, qPrintable(QString::number(opens)));
    QCOMPARE(linesWith(rig.log.warnings(), lie), 1);
    QStringList told = rig.told.all();
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.front().contains(lie) && told.front().contains(QStringLiteral("127.0.0.1")),
             qPrintable(told.front()));
    // Nothing it read while it lied is carried out, nor anything twice.
    QVERIFY(rig.link.written.isEmpty() || mode == QLatin1String("shrink-exists"));

    QVERIFY(rig.server.setImapMode(QStringLiteral("normal")));
    QVERIFY2(rig.link.cameToWrite("abc", 10000, 1000), rig.why());
    // Ended once a connection has answered a refresh and a read in order.
    QVERIFY(QTest::qWaitFor([&] { return rig.told.all().size() >= 2; }, 10000));
    told = rig.told.all();
    QCOMPARE(told.size(), 2);
    QVERIFY(told.back().isEmpty());
}

void tst_HostileServer::untrustedUidValidity_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("missing") << "missing";
    QTest::newRow("0") << "0";
    QTest::newRow("beyond 32 bits") << "4294967296";
}

// Without a UIDVALIDITY to trust, UIDs name nothing across sessions: after
// the server renews them the walk keeps its place and nothing shown is
// carried out again.
void tst_HostileServer::untrustedUidValidity()
{
    QFETCH(QString, value);
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.server.setImapMode(QStringLiteral("uidvalidity"), {QStringLiteral("value=") + value,
                                                                   QStringLiteral("times=0")}));
    QVERIFY(rig.deliver({1, 5}));
    rig.load();
    QVERIFY2(rig.link.cameToWrite("b2", 10000, 500), rig.why());
    for (int i = 0; i < 3; ++i) {
        const qint64 before = rig.connections();
        QVERIFY(rig.server.request(QStringLiteral("RENUMBER")).startsWith(QLatin1String("OK")));
        QVERIFY2(QTest::qWaitFor([&] { return rig.connections() > before; }, 10000), rig.why());
        QTest::qWait(4 * kPollMs);
    }
    QVERIFY(rig.deliver({2}));
    QVERIFY2(rig.link.cameToWrite("b2c", 10000, 1000), rig.why());
}

// Courier, in a session that opens the folder read-only, gives a new
// message whose file name sorts before the last one's that one's place and
// UID, and the last one a new UID: a walk by UID in such a session reads
// the last command again and never the new one. Commands alternate, so
// that each writes a code.
void tst_HostileServer::renumberedWhileOpen()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.server.setImapMode(QStringLiteral("reslot"), {QStringLiteral("times=0")}));
    rig.load();
    QByteArray expected;
    for (int i = 0; i < 8; ++i) {
        QVERIFY(rig.deliver({i % 2 == 0 ? 0 : 4}));
        expected += i % 2 == 0 ? 'a' : '1';
        QVERIFY2(rig.link.cameToWrite(expected, 6 * kPollMs, 0), rig.why());
    }
    QVERIFY2(rig.link.cameToWrite(expected, 0, 1000), rig.why());
}

QTEST_MAIN(tst_HostileServer)
#include "tst_hostileserver.moc"
