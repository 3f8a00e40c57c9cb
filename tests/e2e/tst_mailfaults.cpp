// Mail servers that misbehave, played by a scripted IMAP and SMTP server:
// each case walks a few command mails, lets the fault happen, then sends
// one more command and checks that it is carried out, in mail order, with
// the panel's memory bounded. Stopping must end whatever hangs.

#include "app/port.h"
#include "app/stopsignals.h"
#include "mail/mailclient.h"
#include "mail/message/messagefields.h"
#include "mail/net/sasl.h"
#include "util/maillog.h"
#include "util/memory.h"
#include "util/commandmail.h"
#include "util/fakes.h"
#include "util/panel.h"
#include "util/quickmailsettings.h"
#include "util/scriptedserver.h"
#include "util/servers.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>

#include <signal.h>
#include <unistd.h>

using namespace testutil;
using Service = ScriptedServer::Service;

namespace {

const QString kOperator = kOperatorAddress;
// smtpRefusals tells the server to reject this recipient alone. Every other acknowledgment goes to
// kOperator, so a single mail in the queue meets the refusal.
const QString kRefused = QStringLiteral("refused@example.org");
// Compared literally with the start of the acknowledgment's body, so the spelling has to stay as
// the panel sends it. bodiesOf trims the bodies, which is why the comparisons trim this constant
// too: with its leading space it would match none of them.
const QByteArray kStatusBodyStart(" command implemented successfuly");
// The panel's tick in these tests. kPaceBoundMs follows from it: 6 * 200 = 1200 ms, which stays
// under the 1500 ms timeout of quickSettings. Raising the tick to 250 ms would make the two equal,
// and the pace check could no longer tell a held-up walk from a slow one.
constexpr int kPollMs = 200;
// Commands reach the link within a few ticks; a walk held up by the outbox
// would take the mail timeout (1.5 s) or more.
constexpr int kPaceBoundMs = 6 * kPollMs;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory counts as resident; still far below a 2 GB literal.
constexpr qint64 kPeakLimitKb = 1024 * 1024;
#else
// hundredMegabyteMessage writes a mail of about 93,000 kB, so against these 102,400 kB one full
// copy in memory would leave some 9,000 kB for the whole rest of the process.
constexpr qint64 kPeakLimitKb = 100 * 1024;
#endif

// Counts the entries of /proc/self/fd. The System filter is needed because many of them lead to
// sockets and pipes rather than to regular files. A descriptor opened by the listing itself weighs
// on each reading alike, so compare two readings and do not rely on one.
int openDescriptors()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    return int(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// False when the process has no stat file any more, and also for a zombie: it has ended and merely
// waits to be reaped, which can take a while once its parent is gone.
bool processRuns(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The line reads "4711 (sleep) S 1 ...". The name in parentheses may itself hold spaces and
    // parentheses, so the last ')' is the one that ends it. Here it is at index 11, and the state
    // letter two further on, at 13.
    const qsizetype end = text.lastIndexOf(')');
    return end > 0 && text.mid(end + 2, 1) != "Z";
}

// The bodies keep the order of the messages, so a test can compare contents and sequence in one
// go. Trimming drops the line ends that transport adds.
QStringList bodiesOf(const QList<QByteArray> &messages)
{
    QStringList bodies;
    for (const QByteArray &raw : messages)
        bodies << mail::readMessageFields(raw.toStdString()).body.trimmed();
    return bodies;
}

// A directory that does not exist counts as 0, the same as an empty one. smtpRefusals relies on
// that where nothing is set aside and no "failed" directory need have been made. Subdirectories
// are not counted.
int filesIn(const QString &directory)
{
    return int(QDir(directory).entryList(QDir::Files).size());
}

mail::MailSettings quickSettings(const QString &dir)
{
    mail::MailSettings settings = quickMailSettings(dir + QStringLiteral("/outbox"));
    settings.passwordCommand = QStringLiteral("echo '%1'").arg(ScriptedServer::kPassword);
    return settings;
}

QString imapStore(const ScriptedServer &server)
{
    return QStringLiteral("imap://%1@127.0.0.1:%2").arg(ScriptedServer::kUser).arg(server.imapPort());
}

QString smtpTransport(const ScriptedServer &server)
{
    return QStringLiteral("smtp://127.0.0.1:%1").arg(server.smtpPort());
}

// The number ends up in the body as "ack 1", "ack 2" and so on, by which the tests recognise a
// mail and its place in the order. False means the recipient was not resolved and nothing was
// sent. True says only that the client was told to send: arrival has to be checked at the outbox
// or in the server's Maildir.
bool sendAcknowledgment(mail::MailClient &client, const QString &to, int n)
{
    client.compose();
    client.setRecipientAddress(to);
    client.setSubject(QStringLiteral("aknowledgment message"));
    client.setBody(QStringLiteral("ack %1").arg(n));
    if (!client.resolveRecipient())
        return false;
    client.send();
    return true;
}

// The panel with the test's serial link and short timings.
struct Panel : RealPanel {
    Panel(switching::SerialLink &link, mail::MailSettings settings, int pollMs)
        : RealPanel(link, std::move(settings), app::PortTimings{0, pollMs, 45000})
    {
    }
};

// The panel reading from the scripted server and acknowledging through it;
// the test hands it command mails in the order of kCommands.
struct Rig {
    explicit Rig(bool idle) : m_idle(idle) {}

    // Without IDLE the server lacks SASL-IR too, so both ways of logging in are used.
    bool start()
    {
        // The operands run from left to right and stop at the first failure, so the server has
        // been started before it is told which extensions to offer.
        return dir.isValid() && server.start() && server.offer(QStringLiteral("IDLE"), m_idle)
            && server.offer(QStringLiteral("SASL-IR"), m_idle);
    }
    // The window's start-up, on the mail delivered so far.
    void load(const std::function<void(mail::MailSettings &)> &adjust = {})
    {
        // Made here so that the directory is there whether or not anything has been queued:
        // unwritableOutbox renames it or changes its permissions soon after the start.
        QDir().mkpath(outbox());
        mail::MailSettings settings = quickSettings(dir.path());
        settings.store = imapStore(server);
        settings.transport = smtpTransport(server);
        // Runs after the store and the transport are filled in and before the panel is built, so a
        // test can override any setting, and no later change would reach the panel.
        if (adjust)
            adjust(settings);
        panel = std::make_unique<Panel>(link, settings, kPollMs);
        panel->port->load();
    }
    QString outbox() const { return dir.filePath(QStringLiteral("outbox")); }

    // Adds the next command mails to the inbox.
    bool deliver(int count = 1)
    {
        // The commands repeat from the start of the list once it is used up. Both counters rise
        // only for a mail the server took, so after a failure they still agree with the inbox.
        for (int i = 0; i < count; ++i) {
            if (server.addMessage(commandMail(kCommands[sent % kCommands.size()])) == 0)
                return false;
            ++sent;
            ++mails;
        }
        return true;
    }
    // This command writes no code to the link, so it raises mails but not sent. After deliver(),
    // deliverStatus() and deliver(), obeyed() waits for the codes of two commands and a counter of
    // 3.
    bool deliverStatus()
    {
        if (server.addMessage(commandMail(QStringLiteral("status"))) == 0)
            return false;
        ++mails;
        return true;
    }
    // Every command delivered so far has written its code, in mail order.
    bool obeyed(int timeoutMs = 15000)
    {
        // The codes are compared as a whole, so a command that is lost, repeated or out of order
        // keeps this from coming true and shows up as a timeout. The counter gets a wait of its
        // own because it need not have caught up when the last code is written. load() must have
        // run, since the panel is used here.
        return QTest::qWaitFor([this] { return link.written == codes(sent); }, timeoutMs)
            && QTest::qWaitFor([this] { return panel->port->messageCounter() == mails; }, 2000);
    }
    QByteArray why() const
    {
        return "codes written " + link.written + ", expected " + codes(sent) + "; counter "
            + QByteArray::number(panel->port->messageCounter()) + " of " + QByteArray::number(mails)
            + "\nserver log (tail):\n" + server.log().right(3000).toUtf8();
    }
    qint64 faults(Service service) const { return server.counters(service).faults; }

    // Members are destroyed in reverse order: the panel goes first, while the link it refers to,
    // the outbox directory and the server are still there. Moving the panel further up would have
    // its client shut down with those already gone.
    ScriptedServer server;
    QTemporaryDir dir;
    RecordingLink link;
    std::unique_ptr<Panel> panel;
    // Commands that write a code. It picks the next entry of kCommands and tells how many codes to
    // expect.
    int sent = 0;
    // All mails in the inbox, status commands included; this is what the panel's counter must
    // reach.
    int mails = 0;

private:
    bool m_idle;
};

// Run by main in a process of its own, because the stop under test is a real SIGTERM. Exit codes:
// 0 when the client went away within two seconds, 2 when the acknowledgment could not be handed
// over, 3 when the destructor took longer. The line on standard output becomes the parent's
// failure message.
int stopWhileBusy(const QStringList &arguments)
{
    // Child: outbox, store, transport, password command. Sends one
    // acknowledgment, then waits for SIGTERM as the program does; the
    // exit code tells whether the client's destructor ended in time.
    app::StopSignals stopSignals;
    // The signal only ends the event loop. exec() then returns below, and the client is destroyed
    // in the ordinary way, where it can be timed.
    QObject::connect(&stopSignals, &app::StopSignals::stopRequested, QCoreApplication::instance(),
                     &QCoreApplication::quit);
    mail::MailSettings settings;
    settings.address = QStringLiteral("panel@example.org");
    settings.outboxDirectory = arguments[0];
    settings.store = arguments[1];
    settings.transport = arguments[2];
    settings.passwordCommand = arguments[3];
    // Only the stop may end what hangs.
    settings.timeoutMs = 60000;
    settings.startupWaitMs = 0;
    auto client = std::make_unique<mail::MailClient>(settings);
    client->signOn();
    if (!sendAcknowledgment(*client, kOperator, 1))
        return 2;
    QCoreApplication::exec();
    QElapsedTimer clock;
    clock.start();
    // What hangs may go on for 60 seconds by the settings above, so ending within 2 seconds takes
    // a destructor that interrupts the wait instead of sitting it out.
    client.reset();
    const qint64 ms = clock.elapsed();
    std::printf("client destroyed in %lld ms\n", static_cast<long long>(ms));
    std::fflush(stdout);
    return ms < 2000 ? 0 : 3;
}

} // namespace

class tst_MailFaults : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void imapFaults_data();
    void imapFaults();
    void lyingCounts_data();
    void lyingCounts();
    void slowRefresh_data();
    void slowRefresh();
    void imapServerRestarts_data();
    void imapServerRestarts();
    void reconnectsLeakNothing();
    void smtpRefusals_data();
    void smtpRefusals();
    void smtpFloodedReplies_data();
    void smtpFloodedReplies();
    void smtpMisbehavesWhileCommandsArrive_data();
    void smtpMisbehavesWhileCommandsArrive();
    void unwritableOutbox_data();
    void unwritableOutbox();
    void stopEndsWhateverHangs_data();
    void stopEndsWhateverHangs();
    void hundredMegabyteMessage_data();
    void hundredMegabyteMessage();
    void tokenSignIn_data();
    void tokenSignIn();
};

// Runs before every row. The peak the kernel keeps is for the whole life of the process, so
// without a reset each row would also answer for the largest one before it.
void tst_MailFaults::init()
{
    resetPeakMemory();
}

void tst_MailFaults::imapFaults_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("idle");
    // Commands delivered once the fault is armed: two where the server
    // answers with the other one's data.
    QTest::addColumn<int>("commands");
    // Whether the fault waits for a new connection.
    QTest::addColumn<bool>("reconnect");

    const QStringList none;
    QTest::newRow("BYE mid-FETCH") << "bye-mid-fetch" << none << false << 1 << false;
    QTest::newRow("closed mid-literal") << "close-mid-literal" << none << true << 1 << false;
    // The huge count comes twice, here and in the next row, since a client without IDLE reads it
    // in the answer to its own NOOP and one with IDLE gets it unasked. The two floods below are
    // doubled for the same reason.
    QTest::newRow("huge EXISTS on NOOP") << "huge-exists" << none << false << 1 << false;
    QTest::newRow("huge EXISTS while idle") << "huge-exists" << none << true << 1 << false;
    QTest::newRow("untagged OK flood on NOOP") << "flood" << QStringList{"kind=ok"} << false << 1 << false;
    QTest::newRow("untagged OK flood while idle") << "flood" << QStringList{"kind=ok"} << true << 1 << false;
    QTest::newRow("untagged FETCH flood on NOOP") << "flood" << QStringList{"kind=fetch"} << false << 1 << false;
    QTest::newRow("untagged FETCH flood while idle") << "flood" << QStringList{"kind=fetch"} << true << 1 << false;
    QTest::newRow("2 GB literal") << "long-literal" << none << true << 1 << false;
    QTest::newRow("literal longer than asked") << "literal-longer-than-asked" << none << false << 1 << false;
    QTest::newRow("FETCH answered with another UID") << "wrong-message" << QStringList{"as=uid"} << true << 2 << false;
    QTest::newRow("FETCH answered for the next message")
        << "wrong-message" << QStringList{"as=seq"} << false << 2 << false;
    QTest::newRow("FETCH never answered") << "stall" << none << true << 1 << false;
    // A greeting is sent only at the start of a connection, and the one in use is long past it.
    // Without the restart the fault would never be met.
    QTest::newRow("no greeting after a reconnect") << "stall" << QStringList{"at=greeting"} << false << 1 << true;
}

void tst_MailFaults::imapFaults()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, options);
    QFETCH(bool, idle);
    QFETCH(int, commands);
    QFETCH(bool, reconnect);

    Rig rig(idle);
    QVERIFY(rig.start());
    // Three commands are carried out before anything goes wrong, so the fault hits a session that
    // is known to work and the client has a position in the inbox to keep.
    QVERIFY(rig.deliver(3));
    rig.load();
    QVERIFY2(rig.obeyed(), rig.why());

    // Set before the next mail is delivered, so that the reading of that mail runs into the fault.
    QVERIFY(rig.server.setImapMode(mode, options));
    if (reconnect)
        QVERIFY(rig.server.restart(Service::Imap, 200));
    QVERIFY(rig.deliver(commands));
    // Without this check a row could pass because the server never misbehaved. The longer wait
    // that follows leaves room for a timeout of 1.5 seconds, the reconnect and a second reading.
    QVERIFY2(QTest::qWaitFor([&] { return rig.faults(Service::Imap) >= 1; }, 15000), "the fault never happened");
    QVERIFY2(rig.obeyed(20000), rig.why());

    // It goes on walking.
    QVERIFY(rig.deliver());
    QVERIFY2(rig.obeyed(), rig.why());
    const qint64 peak = memoryKb("VmHWM");
    qInfo() << "peak resident memory" << peak << "kB; server sent" << rig.server.counters(Service::Imap).bytes
            << "bytes";
    // The lower bound makes a reading of 0 fail, which would otherwise pass as very little memory.
    // The upper bound is what catches a client that sets aside the 2 GB a literal announces or
    // collects everything a flood sends.
    QVERIFY2(peak > 0 && peak < kPeakLimitKb, qPrintable(QString::number(peak)));
}

void tst_MailFaults::lyingCounts_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("idle");
    QTest::newRow("fewer messages without EXPUNGE, NOOP") << "shrink-exists" << false;
    QTest::newRow("fewer messages without EXPUNGE, IDLE") << "shrink-exists" << true;
    QTest::newRow("one UID for two messages") << "repeat-uid" << false;
}

// Counts and UIDs that the protocol forbids: the server is dropped, never
// believed, so no command is lost or carried out twice.
void tst_MailFaults::lyingCounts()
{
    QFETCH(QString, mode);
    QFETCH(bool, idle);
    Rig rig(idle);
    QVERIFY(rig.start());
    // Armed before the panel loads, unlike in imapFaults, so already the first walk through the
    // three mails meets the false figures.
    QVERIFY(rig.server.setImapMode(mode));
    QVERIFY(rig.deliver(3));
    rig.load();
    QVERIFY2(QTest::qWaitFor([&] { return rig.faults(Service::Imap) >= 1; }, 15000), "the fault never happened");
    QVERIFY2(rig.obeyed(), rig.why());
    QVERIFY(rig.deliver());
    QVERIFY2(rig.obeyed(), rig.why());
}

void tst_MailFaults::slowRefresh_data()
{
    QTest::addColumn<int>("noopMs");
    QTest::newRow("NOOP answered after 1 s") << 1000;
    QTest::newRow("NOOP answered after 3 s") << 3000;
}

// A server whose NOOP takes many ticks: each command is carried out at the
// first tick after the NOOP that tells of it answers, a burst of them on the
// ticks that follow, and the server sees one NOOP per answer, not one per tick.
void tst_MailFaults::slowRefresh()
{
    QFETCH(int, noopMs);
    Rig rig(false);
    QVERIFY(rig.start());
    QVERIFY(rig.deliver(1));
    rig.load([&](mail::MailSettings &settings) { settings.timeoutMs = noopMs + 2000; });
    QVERIFY2(rig.obeyed(), rig.why());
    QVERIFY(rig.server.setImapMode(QStringLiteral("slow-noop"),
                                   {QStringLiteral("delay=%1").arg(noopMs), QStringLiteral("times=0")}));
    QVERIFY2(QTest::qWaitFor([&] { return rig.faults(Service::Imap) >= 1; }, 5000), "no NOOP came");
    QElapsedTimer running;
    running.start();
    const qint64 noopsBefore = rig.faults(Service::Imap);
    // The answer that tells of it, a tick, and up to two ticks before the
    // next NOOP goes out (one came just before the delivery).
    const int oneBound = noopMs + 4 * kPollMs + 500;
    for (const int burst : {1, 1, 3}) {
        QTest::qWait(int(QRandomGenerator::global()->bounded(noopMs)));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(rig.deliver(burst));
        QVERIFY2(rig.obeyed(3 * noopMs + 5000), rig.why());
        const qint64 took = clock.elapsed();
        qInfo() << burst << "delivered -> all codes" << took << "ms";
        QVERIFY2(took <= oneBound + (burst - 1) * kPollMs,
                 qPrintable(QStringLiteral("%1 commands took %2 ms").arg(burst).arg(took)));
    }
    const qint64 noops = rig.faults(Service::Imap) - noopsBefore;
    qInfo() << noops << "NOOPs in" << running.elapsed() << "ms";
    QVERIFY2(noops <= running.elapsed() / noopMs + 2, qPrintable(QString::number(noops)));
}

void tst_MailFaults::imapServerRestarts_data()
{
    QTest::addColumn<bool>("idle");
    QTest::addColumn<bool>("walking");
    QTest::newRow("idle panel, NOOP") << false << false;
    QTest::newRow("idle panel, IDLE") << true << false;
    QTest::newRow("mid-walk, NOOP") << false << true;
    QTest::newRow("mid-walk, IDLE") << true << true;
}

void tst_MailFaults::imapServerRestarts()
{
    QFETCH(bool, idle);
    QFETCH(bool, walking);
    Rig rig(idle);
    QVERIFY(rig.start());
    QVERIFY(rig.deliver(2));
    rig.load();
    QVERIFY2(rig.obeyed(), rig.why());

    // Repeated so that a client which recovers just once is found out. With walking, each round
    // adds 4 + 1 commands, so the last check compares the codes of 2 + 3 * 5 = 17; without it, of
    // 2 + 3 = 5.
    for (int round = 0; round < 3; ++round) {
        const qint64 connections = rig.server.counters(Service::Imap).connections;
        if (walking) {
            // Waiting for one more code places the restart after the walk has begun. At a tick of
            // 200 ms the rest of the four commands is normally still ahead when the server goes
            // down.
            const qsizetype before = rig.link.written.size();
            QVERIFY(rig.deliver(4));
            QVERIFY2(QTest::qWaitFor([&] { return rig.link.written.size() > before; }, 10000), rig.why());
        }
        QVERIFY(rig.server.restart(Service::Imap, 500));
        // The count was taken before the restart, so a higher one proves a new connection. The old
        // session cannot satisfy this wait.
        QVERIFY2(QTest::qWaitFor([&] { return rig.server.counters(Service::Imap).connections > connections; },
                                 15000),
                 "the client never came back");
        QVERIFY2(rig.obeyed(), rig.why());
        // A command after the server's return.
        QVERIFY(rig.deliver());
        QVERIFY2(rig.obeyed(), rig.why());
    }
    QVERIFY(memoryKb("VmHWM") < kPeakLimitKb);
}

void tst_MailFaults::reconnectsLeakNothing()
{
    Rig rig(true);
    QVERIFY(rig.start());
    QVERIFY(rig.deliver(1));
    rig.load();
    QVERIFY2(rig.obeyed(), rig.why());
    // One round: restart the server, then wait for a connection beyond those counted before.
    const auto reconnect = [&] {
        const qint64 connections = rig.server.counters(Service::Imap).connections;
        if (!rig.server.restart(Service::Imap, 100))
            return false;
        return QTest::qWaitFor(
            [&] {
                const ScriptedServer::Counters now = rig.server.counters(Service::Imap);
                // Exactly one open connection means the old one is closed as well. Measured
                // earlier, a session on its way out could be taken for a leak.
                return now.connections > connections && now.open == 1;
            },
            15000);
    };
    // The first reconnects make what every later one reuses.
    for (int i = 0; i < 3; ++i)
        QVERIFY(reconnect());
    QVERIFY(rig.deliver());
    QVERIFY2(rig.obeyed(), rig.why());
    const int descriptors = openDescriptors();
    const qint64 resident = memoryKb("VmRSS");

    for (int i = 0; i < 20; ++i)
        QVERIFY2(reconnect(), qPrintable(QStringLiteral("reconnect %1").arg(i)));
    QVERIFY(rig.deliver());
    QVERIFY2(rig.obeyed(), rig.why());
    const int descriptorsAfter = openDescriptors();
    const qint64 residentAfter = memoryKb("VmRSS");
    qInfo() << "descriptors" << descriptors << "->" << descriptorsAfter << "; resident" << resident << "->"
            << residentAfter << "kB";
    // Two descriptors of slack against 20 reconnects: a leak of even one per reconnect would add
    // 20. The memory bound below works the same way, 4096 kB over 20 rounds, or about 200 kB for
    // each.
    QVERIFY2(descriptorsAfter <= descriptors + 2, qPrintable(QString::number(descriptorsAfter)));
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory in quarantine; there LeakSanitizer checks instead.
    QVERIFY2(residentAfter <= resident + 4096, qPrintable(QString::number(residentAfter)));
#endif
}

// In SMTP a 5xx reply is final and a 4xx one is temporary. So the mail refused with 550 has to
// leave the queue for the "failed" directory without arriving, while the one refused with 451 has
// to stay and still arrive ahead of the later ones.
void tst_MailFaults::smtpRefusals_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("setAside");
    QTest::newRow("550: set aside, the rest go on") << "550" << QStringList{"ack 2", "ack 3", "ack 4"} << 1;
    QTest::newRow("451 twice: retried, in order") << "451" << QStringList{"ack 1", "ack 2", "ack 3", "ack 4"} << 0;
}

void tst_MailFaults::smtpRefusals()
{
    QFETCH(QString, code);
    QFETCH(QStringList, expected);
    QFETCH(int, setAside);
    QTemporaryDir dir;
    ScriptedServer server;
    QVERIFY(server.start());
    // With 451 the refusals are limited to two, so a later attempt gets through and all four
    // acknowledgments arrive.
    QVERIFY(server.setSmtpMode(QStringLiteral("reject-rcpt"),
                               {QStringLiteral("address=") + kRefused, QStringLiteral("code=") + code,
                                QStringLiteral("times=%1").arg(code == QLatin1String("550") ? 0 : 2)}));
    mail::MailSettings settings = quickSettings(dir.path());
    // A local Maildir as the store keeps IMAP out of this test: the scripted server is used for
    // sending alone.
    settings.store = QStringLiteral("maildir://") + dir.filePath(QStringLiteral("Maildir"));
    settings.transport = smtpTransport(server);
    mail::MailClient client(settings);
    // The refused one is the oldest.
    QVERIFY(sendAcknowledgment(client, kRefused, 1));
    for (int n = 2; n <= 4; ++n)
        QVERIFY(sendAcknowledgment(client, kOperator, n));

    QVERIFY2(client.waitForOutboxEmpty(20000), qPrintable(server.log().right(3000)));
    // Compares the order as well as the contents. With 451 "ack 1" must still come first, although
    // it was refused while the other three were waiting.
    QCOMPARE(bodiesOf(waitForMaildirMessages(server.smtpMaildir(), int(expected.size()))), expected);
    QVERIFY(server.counters(Service::Smtp).faults >= 1);
    const QString failed = settings.outboxDirectory + QStringLiteral("/failed");
    QCOMPARE(filesIn(failed), setAside);
    if (setAside) {
        // There is a first entry to take, since the comparison above has returned from the test
        // unless exactly one file was found.
        const QString name = QDir(failed).entryList(QDir::Files).constFirst();
        QFile file(failed + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("ack 1"));
    }
    // Nothing comes twice.
    QTest::qWait(500);
    QCOMPARE(int(maildirMessages(server.smtpMaildir()).size()), int(expected.size()));
}

void tst_MailFaults::smtpFloodedReplies_data()
{
    QTest::addColumn<QString>("at");
    // Whether the server took the messages while it floods.
    QTest::addColumn<bool>("taken");
    QTest::newRow("10,000 lines after the data: taken once") << "data" << true;
    QTest::newRow("10,000 lines on MAIL: kept until the server behaves") << "mail" << false;
    QTest::newRow("10,000 lines on RCPT: kept until the server behaves") << "rcpt" << false;
}

// A server that answers with thousands of lines: an acknowledgment it took
// leaves the outbox and is never sent again; one it did not take waits.
void tst_MailFaults::smtpFloodedReplies()
{
    QFETCH(QString, at);
    QFETCH(bool, taken);
    QTemporaryDir dir;
    ScriptedServer server;
    QVERIFY(server.start());
    QVERIFY(server.setSmtpMode(QStringLiteral("flood"), {QStringLiteral("at=") + at}));
    mail::MailSettings settings = quickSettings(dir.path());
    settings.store = QStringLiteral("maildir://") + dir.filePath(QStringLiteral("Maildir"));
    settings.transport = smtpTransport(server);
    mail::MailClient client(settings);
    for (int n = 1; n <= 2; ++n)
        QVERIFY(sendAcknowledgment(client, kOperator, n));
    const QStringList expected{QStringLiteral("ack 1"), QStringLiteral("ack 2")};
    if (taken) {
        QVERIFY2(client.waitForOutboxEmpty(20000), qPrintable(server.log().right(3000)));
    } else {
        // Several retries meet the flood.
        QVERIFY(QTest::qWaitFor([&] { return server.counters(Service::Smtp).faults >= 3; }, 15000));
        QCOMPARE(filesIn(settings.outboxDirectory), 2);
        QCOMPARE(filesIn(server.smtpMaildir() + QStringLiteral("/new")), 0);
        QVERIFY(server.setSmtpMode(QStringLiteral("normal")));
        QVERIFY2(client.waitForOutboxEmpty(20000), qPrintable(server.log().right(3000)));
    }
    QCOMPARE(bodiesOf(waitForMaildirMessages(server.smtpMaildir(), 2)), expected);
    // Nothing comes twice.
    QTest::qWait(1000);
    QCOMPARE(int(maildirMessages(server.smtpMaildir()).size()), 2);
    QCOMPARE(filesIn(settings.outboxDirectory + QStringLiteral("/failed")), 0);
}

void tst_MailFaults::smtpMisbehavesWhileCommandsArrive_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("silent") << "silent";
    QTest::newRow("one byte a second") << "drip";
    QTest::newRow("no 250 after DATA") << "hang-before-250";
}

void tst_MailFaults::smtpMisbehavesWhileCommandsArrive()
{
    QFETCH(QString, mode);
    Rig rig(false);
    QVERIFY(rig.start());
    QVERIFY(rig.deliver(1));
    rig.load();
    QVERIFY2(rig.obeyed(), rig.why());

    QVERIFY(rig.server.setSmtpMode(mode));
    // The status command is what gives the panel something to send, so from here on the outbox is
    // stuck on the misbehaving server.
    QVERIFY(rig.deliverStatus());
    // The timing must not start earlier: only once the server has misbehaved do the four commands
    // run beside a send that is being held up.
    QVERIFY2(QTest::qWaitFor([&] { return rig.faults(Service::Smtp) >= 1; }, 15000), "the fault never happened");
    for (int i = 0; i < 4; ++i) {
        QElapsedTimer clock;
        clock.start();
        QVERIFY(rig.deliver());
        QVERIFY2(rig.obeyed(), rig.why());
        // obeyed() by itself would be content with up to 17 seconds. This bound is what shows that
        // reading mail and writing codes do not wait for the sending.
        QVERIFY2(clock.elapsed() < kPaceBoundMs,
                 qPrintable(QStringLiteral("command %1 took %2 ms").arg(i).arg(clock.elapsed())));
    }
    // Nothing has been accepted up to now, so the two mails counted below were delivered after the
    // server went back to normal.
    QCOMPARE(filesIn(rig.server.smtpMaildir() + QStringLiteral("/new")), 0);

    // Both acknowledgments of the status command go once the server behaves.
    QVERIFY(rig.server.setSmtpMode(QStringLiteral("normal")));
    QVERIFY2(rig.panel->client.waitForOutboxEmpty(30000), qPrintable(rig.server.log().right(3000)));
    const QList<QByteArray> sent = waitForMaildirMessages(rig.server.smtpMaildir(), 2);
    QCOMPARE(sent.size(), 2);
    for (const QString &body : bodiesOf(sent))
        QVERIFY2(body.startsWith(QString::fromLatin1(kStatusBodyStart.trimmed())), qPrintable(body));
    QVERIFY(memoryKb("VmHWM") < kPeakLimitKb);
}

void tst_MailFaults::unwritableOutbox_data()
{
    QTest::addColumn<bool>("fileInTheWay");
    // With the server down too, nothing can go at once: the acknowledgments
    // wait in memory until one or the other comes back.
    QTest::addColumn<bool>("serverDown");
    QTest::newRow("read-only directory") << false << false;
    QTest::newRow("read-only directory, server down") << false << true;
    QTest::newRow("a file where the directory was") << true << false;
    QTest::newRow("a file where the directory was, server down") << true << true;
}

void tst_MailFaults::unwritableOutbox()
{
    QFETCH(bool, fileInTheWay);
    QFETCH(bool, serverDown);
    // Root may write whatever the permission bits say, so the directory would not be unwritable at
    // all. The rows with a file in the way work for every user.
    if (!fileInTheWay && ::geteuid() == 0)
        QSKIP("permissions do not stop root");
    Rig rig(true);
    QVERIFY(rig.start());
    QVERIFY(rig.deliver(1));
    rig.load();
    QVERIFY2(rig.obeyed(), rig.why());

    const QString outbox = rig.outbox();
    const QString away = outbox + QStringLiteral(".away");
    if (serverDown)
        QVERIFY(rig.server.down(Service::Smtp));
    if (fileInTheWay) {
        // The directory is moved aside with what it holds, and opening the file for writing
        // creates an empty one under its name. The panel's path then leads to something in which
        // no mail can be stored, until the two are swapped back.
        QVERIFY(QDir().rename(outbox, away));
        QFile file(outbox);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        // Listing and entering the directory still work; creating or removing files in it does
        // not.
        QVERIFY(QFile::setPermissions(outbox, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    // The status command produces the acknowledgments that cannot be stored. The ordinary command
    // behind it shows that the walk goes on regardless.
    QVERIFY(rig.deliverStatus());
    QVERIFY(rig.deliver());
    QVERIFY2(rig.obeyed(), rig.why());
    // Time for a few attempts to write and send.
    QTest::qWait(1000);
    if (fileInTheWay) {
        // The file has to go first, as a directory cannot be renamed onto a plain file.
        QVERIFY(QFile::remove(outbox));
        QVERIFY(QDir().rename(away, outbox));
    } else {
        QVERIFY(QFile::setPermissions(outbox,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    if (serverDown) {
        // The outbox is usable again but the server is still down, so by now the acknowledgments
        // may be stored yet must not have arrived. Only then is the server brought back.
        QTest::qWait(1000);
        QCOMPARE(filesIn(rig.server.smtpMaildir() + QStringLiteral("/new")), 0);
        QVERIFY(rig.server.up(Service::Smtp));
    }

    const QList<QByteArray> sent = waitForMaildirMessages(rig.server.smtpMaildir(), 2, 20000);
    QCOMPARE(sent.size(), 2);
    for (const QString &body : bodiesOf(sent))
        QVERIFY2(body.startsWith(QString::fromLatin1(kStatusBodyStart.trimmed())), qPrintable(body));
    QVERIFY(rig.panel->client.waitForOutboxEmpty(10000));
    QTest::qWait(500);
    // An acknowledgment kept in memory and later also written to the outbox could go out twice.
    // The pause gives such a second copy time to arrive.
    QCOMPARE(int(maildirMessages(rig.server.smtpMaildir()).size()), 2);
}

void tst_MailFaults::stopEndsWhateverHangs_data()
{
    QTest::addColumn<QString>("hang"); // what the client is waiting for
    QTest::addColumn<QString>("mode"); // the scripted server's misbehaviour
    QTest::addColumn<bool>("acknowledgmentStays");
    QTest::newRow("sendmail never returns") << "sendmail" << "" << true;
    QTest::newRow("silent SMTP server") << "smtp" << "silent" << true;
    QTest::newRow("SMTP server dripping") << "smtp" << "drip" << true;
    QTest::newRow("no 250 after DATA") << "smtp" << "hang-before-250" << true;
    // In this row and the next it is the store that hangs. The transport is /bin/true, which
    // returns at once, so the outbox is not checked for a mail left behind.
    QTest::newRow("IMAP server never greets") << "imap" << "stall" << false;
    QTest::newRow("password command never returns") << "password" << "" << false;
}

void tst_MailFaults::stopEndsWhateverHangs()
{
    QFETCH(QString, hang);
    QFETCH(QString, mode);
    QFETCH(bool, acknowledgmentStays);
    QTemporaryDir dir;
    ScriptedServer server;
    QVERIFY(server.start());
    const QString pidFile = dir.filePath(QStringLiteral("hang.pid"));
    const QString script = dir.filePath(QStringLiteral("hang.sh"));
    {
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The shell writes its own process number and then becomes the sleep through exec, which
        // keeps that number. The file therefore names the very process that has to be gone after
        // the stop.
        file.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 1000\n").arg(pidFile).toUtf8());
    }
    QVERIFY(QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    const QString outbox = dir.filePath(QStringLiteral("outbox"));
    // The defaults give a store and a transport that do not hang, and the branches below replace
    // just what the row is about. The password row falls into the last branch as well, because the
    // command runs only for a store that signs in.
    QString store = QStringLiteral("maildir://") + dir.filePath(QStringLiteral("Maildir"));
    QString transport = QStringLiteral("sendmail:///bin/true");
    QString password = QStringLiteral("echo '%1'").arg(ScriptedServer::kPassword);
    if (hang == QLatin1String("sendmail"))
        transport = QStringLiteral("sendmail://") + script;
    else if (hang == QLatin1String("smtp"))
        transport = smtpTransport(server);
    else
        store = imapStore(server);
    if (hang == QLatin1String("password"))
        password = script;
    if (hang == QLatin1String("smtp"))
        QVERIFY(server.setSmtpMode(mode));
    else if (hang == QLatin1String("imap"))
        QVERIFY(server.setImapMode(mode, {QStringLiteral("at=greeting")}));

    QProcess child;
    // Standard output stays readable for the parent, which wants the child's one line about the
    // time taken, while the child's log goes straight to the test's error output.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The test program starts itself again. The flag and four values make argc 6, the least main
    // accepts for this mode, and their order is the one stopWhileBusy reads them in.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--stop-while-busy"), outbox, store, transport, password});
    QVERIFY(child.waitForStarted());
    const bool waitsForProgram = hang == QLatin1String("sendmail") || hang == QLatin1String("password");
    // The shell creates the file before echo has filled it, so its existence is not enough: an
    // empty file would give no process number.
    if (waitsForProgram)
        QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(pidFile) && QFile(pidFile).size() > 0; }, 15000),
                 "the program never ran");
    else
        QVERIFY2(QTest::qWaitFor([&] { return server.counters(Service::Both).faults >= 1; }, 15000),
                 "the fault never happened");
    QTest::qWait(300); // well inside the wait

    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(child.processId()), SIGTERM);
    const bool ended = child.waitForFinished(10000);
    const qint64 ms = clock.elapsed();
    const QByteArray output = child.readAllStandardOutput().trimmed();
    qInfo().noquote() << "stopped in" << ms << "ms:" << output;
    qint64 programPid = 0;
    if (waitsForProgram) {
        QFile file(pidFile);
        if (file.open(QIODevice::ReadOnly))
            programPid = file.readAll().trimmed().toLongLong();
    }
    // A process number of 0 means there is no program to look for. Otherwise it is given a moment,
    // as it may end slightly after the client that ran it.
    const bool programGone = !programPid || QTest::qWaitFor([&] { return !processRuns(programPid); }, 3000);
    // The clean-up stands before the checks because a failed check returns at once and would leave
    // a sleep of 1000 seconds or a hanging child behind.
    if (programPid && !programGone)
        ::kill(pid_t(programPid), SIGKILL);
    if (!ended)
        child.kill();
    QVERIFY2(ended, "SIGTERM did not end the program");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, output.constData());
    QVERIFY2(programGone, "the program the client ran outlived it");
    // The mail that was being sent at the stop must still be in the outbox, and only once, so that
    // the next start can send it.
    if (acknowledgmentStays)
        QCOMPARE(int(QDir(outbox).entryList({QStringLiteral("*.eml")}, QDir::Files).size()), 1);
}

namespace {

// Writes a message of about 100 MB (40 MB of text, then a 50 MB attachment)
// into a Maildir piece by piece, as a delivery agent would, without ever
// holding it.
bool deliverHundredMegabytes(const QString &maildir, const char *owner)
{
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(maildir + QLatin1Char('/') + QLatin1String(sub));
    const QString name = QStringLiteral("1000000000.M1P1.large");
    QFile file(maildir + QStringLiteral("/tmp/") + name);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("From: " + kOperator.toUtf8() + "\r\nTo: panel@example.org\r\nSubject: a large report\r\n"
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"cut-here\"\r\n\r\n"
               "--cut-here\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n");
    const QByteArray text = QByteArray("All figures of the week, one line after another, as reports go.\r\n").repeated(16384);
    for (qint64 written = 0; written < 40LL << 20; written += text.size())
        file.write(text);
    file.write("\r\n--cut-here\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"photo.jpg\"\r\n\r\n");
    const QByteArray encoded = (QByteArray(76, 'Q') + "\r\n").repeated(13000);
    for (qint64 written = 0; written < 50LL << 20; written += encoded.size())
        file.write(encoded);
    file.write("\r\n--cut-here--\r\n");
    file.close();
    return file.error() == QFileDevice::NoError && (!owner || Dovecot::ownMail(file.fileName()))
           && QFile::rename(file.fileName(), maildir + QStringLiteral("/new/") + name);
}

} // namespace

void tst_MailFaults::hundredMegabyteMessage_data()
{
    QTest::addColumn<bool>("imap");
    QTest::newRow("Maildir") << false;
    QTest::newRow("IMAP (dovecot)") << true;
}

void tst_MailFaults::hundredMegabyteMessage()
{
    QFETCH(bool, imap);
    ServerRoot root;
    std::unique_ptr<Dovecot> dovecot;
    mail::MailSettings settings = quickSettings(root.path());
    settings.transport = QStringLiteral("sendmail:///bin/true");
    QString inbox = root.filePath(QStringLiteral("Maildir"));
    const char *owner = nullptr;
    if (imap) {
        dovecot = std::make_unique<Dovecot>(root);
        QVERIFY(dovecot->start());
        inbox = dovecot->maildir();
        owner = Dovecot::mailOwner();
        settings.store = QStringLiteral("imap://%1@127.0.0.1:%2").arg(Dovecot::kUser).arg(dovecot->imapPort());
        settings.passwordCommand = QStringLiteral("echo '%1'").arg(Dovecot::kPassword);
        settings.caFile = root.certificate();
        // dovecot reads a new large message through once when it is first asked about it.
        settings.timeoutMs = 15000;
    } else {
        settings.store = QStringLiteral("maildir://") + inbox;
    }
    QVERIFY(deliverHundredMegabytes(inbox, owner));
    deliverToMaildir(inbox, commandMail(QStringLiteral("device3 on")), owner);
    resetPeakMemory();

    RecordingLink link;
    Panel panel(link, settings, kPollMs);
    panel.port->load();
    QTRY_COMPARE_WITH_TIMEOUT(link.written, QByteArray("c"), 20000);
    QCOMPARE(panel.port->messageCounter(), 2);
    const qint64 peak = memoryKb("VmHWM");
    qInfo() << "peak resident memory" << peak << "kB";
    QVERIFY2(peak > 0 && peak < kPeakLimitKb, qPrintable(QString::number(peak)));
}

void tst_MailFaults::tokenSignIn_data()
{
    QTest::addColumn<bool>("inbox"); // the store signs in, or else the transport
    QTest::addColumn<QString>("auth");
    QTest::addColumn<bool>("saslIr"); // the IMAP server takes the first response inline
    QTest::addColumn<bool>("passwords"); // the server still takes passwords
    QTest::addColumn<QString>("command"); // empty: the token script
    QTest::addColumn<int>("staleTokens"); // what the script prints before the right token
    QTest::addColumn<bool>("signsIn");
    QTest::addColumn<QString>("toldOnce"); // the warning that tells the user; empty: none

    const QString script;
    // Parts of the warnings, looked for within the logged lines and in what the listener is told,
    // so the wording around them may vary.
    const QString imapRefusal = QStringLiteral("refused the access token");
    const QString smtpRefusal = QStringLiteral("refused the login of panel");
    const QString commandFailed = QStringLiteral("mail/password_command failed for panel@127.0.0.1");
    // clang-format off
    QTest::newRow("IMAP XOAUTH2, inline")        << true << "xoauth2" << true << true << script << 0 << true << QString();
    QTest::newRow("IMAP OAUTHBEARER, challenge") << true << "oauthbearer" << false << true << script << 0 << true << QString();
    // The name is in capitals here and has to be understood like the lower-case one. Two stale
    // tokens mean two refusals and a third run of the command that succeeds.
    QTest::newRow("IMAP XOAUTH2 refused twice, challenge")  << true << "XOAUTH2" << false << true << script << 2 << true << imapRefusal;
    QTest::newRow("IMAP OAUTHBEARER refused twice, inline") << true << "oauthbearer" << true << true << script << 2 << true << imapRefusal;
    QTest::newRow("SMTP XOAUTH2")                   << false << "xoauth2" << true << true << script << 0 << true << QString();
    QTest::newRow("SMTP XOAUTH2 refused twice")     << false << "xoauth2" << true << true << script << 2 << true << smtpRefusal;
    QTest::newRow("SMTP OAUTHBEARER refused twice") << false << "oauthbearer" << true << true << script << 2 << true << smtpRefusal;
    QTest::newRow("IMAP token command fails")  << true << "xoauth2" << true << true << "echo 'no grant' >&2; exit 3" << 0 << false << commandFailed;
    // The sleep far outlasts the 1.5 second timeout, so the command has to be given up and
    // reported in the same words as one that fails.
    QTest::newRow("IMAP token command hangs")  << true << "oauthbearer" << true << true << "exec sleep 60" << 0 << false << commandFailed;
    QTest::newRow("SMTP token command fails")  << false << "oauthbearer" << true << true << "exit 3" << 0 << false << commandFailed;
    QTest::newRow("IMAP password, basic authentication disabled")
        << true << "password" << true << false << script << 0 << false << "set mail/auth to xoauth2 or oauthbearer";
    QTest::newRow("SMTP password, no password mechanism")
        << false << "password" << true << false << script << 0 << false << "set mail/transport_auth to xoauth2";
    // An unknown name counts as password sign-in. It works here because the script prints the
    // server's password, and it must cause no warning.
    QTest::newRow("unknown mail/auth: a password") << true << "kerberos" << true << true << script << 0 << true << QString();
    // clang-format on
}

void tst_MailFaults::tokenSignIn()
{
    QFETCH(bool, inbox);
    QFETCH(QString, auth);
    QFETCH(bool, saslIr);
    QFETCH(bool, passwords);
    QFETCH(QString, command);
    QFETCH(int, staleTokens);
    QFETCH(bool, signsIn);
    QFETCH(QString, toldOnce);

    const QByteArray stale("stale-token-4f1c9a");
    // The server accepts the same secret as password and as token, so one script serves both kinds
    // of row.
    const QByteArray right = ScriptedServer::kPassword.toUtf8();
    // The flag switches IDLE along with SASL-IR, so the rows with a challenge also run without
    // IDLE.
    Rig rig(saslIr);
    QVERIFY(rig.start());
    QVERIFY(rig.server.offer(QStringLiteral("PASSWORD"), passwords));
    // The script prints stale tokens first, then the right one, and counts its runs.
    const QString runs = rig.dir.filePath(QStringLiteral("runs"));
    // Has to be noted before the command is replaced, since afterwards it is no longer empty in
    // any row.
    const bool scripted = command.isEmpty();
    // The count is kept in a file because every run is a new shell. With two stale tokens, runs 1
    // and 2 satisfy n <= 2 and print the stale one, and run 3 prints the right one.
    if (scripted)
        command = QStringLiteral("n=$(( $(cat '%1' 2>/dev/null || echo 0) + 1 )); echo $n > '%1'; "
                                 "if [ $n -le %2 ]; then echo %3; else echo %4; fi")
                      .arg(runs)
                      .arg(staleTokens)
                      .arg(QString::fromLatin1(stale), QString::fromLatin1(right));
    const auto runCount = [&runs] {
        QFile file(runs);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
    };
    const Service service = inbox ? Service::Imap : Service::Smtp;
    const auto serverLog = [&rig] { return rig.server.log().right(3000).toUtf8(); };

    const MailLog log;
    // What the user is told (on the desktop, by the program).
    QMutex toldMutex;
    // The listener may be called from another thread than the test's, hence the lock in it. The
    // checks at the end read the list without one, which is possible because both clients have
    // been destroyed by then.
    QStringList told;
    const mail::ProblemListener listener = [&](mail::MailArea area, const QString &problem) {
        const QMutexLocker lock(&toldMutex);
        told << (area == mail::MailArea::Store ? QStringLiteral("store: ") : QStringLiteral("transport: "))
                    + (problem.isEmpty() ? QStringLiteral("over") : problem);
    };
    std::unique_ptr<mail::MailClient> sender;
    if (inbox) {
        QVERIFY(rig.deliver(2));
        rig.load([&](mail::MailSettings &settings) {
            settings.passwordCommand = command;
            settings.auth = auth;
            settings.problemListener = listener;
        });
    } else {
        // The store goes on with a password; the transport signs in its own way.
        mail::MailSettings settings = quickSettings(rig.dir.path());
        settings.store = QStringLiteral("maildir://") + rig.dir.filePath(QStringLiteral("Maildir"));
        // The address names a user, unlike the one from smtpTransport, so the client has to sign
        // in before it can send.
        settings.transport =
            QStringLiteral("smtp://%1@127.0.0.1:%2").arg(ScriptedServer::kUser).arg(rig.server.smtpPort());
        settings.passwordCommand = command;
        settings.transportAuth = auth;
        settings.problemListener = listener;
        sender = std::make_unique<mail::MailClient>(settings);
        QVERIFY(sendAcknowledgment(*sender, kOperator, 1));
    }

    if (signsIn && inbox) {
        QVERIFY2(rig.obeyed(), rig.why());
    } else if (signsIn) {
        QVERIFY2(sender->waitForOutboxEmpty(20000), serverLog());
        QCOMPARE(bodiesOf(waitForMaildirMessages(rig.server.smtpMaildir(), 1)), QStringList{"ack 1"});
    } else {
        // Attempt after attempt fails, and nothing else is held up.
        QVERIFY2(QTest::qWaitFor([&] { return rig.server.counters(service).connections >= 3; }, 20000), serverLog());
        // Neither way lets anything through: a store that is not signed in to yields no command,
        // and such a transport delivers no mail.
        QCOMPARE(rig.link.written, QByteArray());
        QCOMPARE(int(maildirMessages(rig.server.smtpMaildir()).size()), 0);
    }
    // Taken before the second sign-in below, so the counts made in it cover the first one alone,
    // with its refusals.
    const QString record = rig.server.log();
    if (scripted && signsIn) {
        // Every sign-in ran the command anew: a refused token is never tried again.
        QCOMPARE(runCount(), staleTokens + 1);
        // Each stale token must show up as one refusal and as one properly finished exchange: with
        // these mechanisms the client still has to answer the server's error challenge before the
        // attempt is over.
        QCOMPARE(int(record.count(QStringLiteral(": refused"))), staleTokens);
        QCOMPARE(int(record.count(QStringLiteral("error challenge answered as the mechanism says"))), staleTokens);
        // A token serves one sign-in: the next runs the command again. A password is kept.
        if (inbox) {
            QVERIFY(rig.server.restart(Service::Imap, 100));
            QVERIFY(rig.deliver());
            QVERIFY2(rig.obeyed(), rig.why());
        } else {
            QVERIFY(sendAcknowledgment(*sender, kOperator, 2));
            QVERIFY2(sender->waitForOutboxEmpty(20000), serverLog());
            QCOMPARE(int(waitForMaildirMessages(rig.server.smtpMaildir(), 2).size()), 2);
        }
        // An unknown name gives no value and is taken as a password, the same choice the client is
        // expected to make.
        const bool token = mail::parseSignIn(auth).value_or(mail::SignIn::Password) != mail::SignIn::Password;
        // With a token and two stale ones: runs 1 and 2 refused, run 3 for the first sign-in, run
        // 4 for the second, so 2 + 2. With a password the first one is reused, so the count stays
        // at 1.
        QCOMPARE(runCount(), staleTokens + (token ? 2 : 1));
    }
    QCOMPARE(int(record.count(QStringLiteral("error challenge answered wrongly"))), 0);

    // A stop ends whatever runs, a hanging command too.
    QElapsedTimer clock;
    clock.start();
    // Only one of the two exists in a given row; resetting the other does nothing. Both must be
    // gone before the log and the listener's list are looked at, so that nothing is added
    // meanwhile.
    rig.panel.reset();
    sender.reset();
    QVERIFY2(clock.elapsed() < 3000, QByteArray::number(clock.elapsed()));

    QStringList warnings = log.warnings();
    // The restart's own reports: the connection lost, a reconnect refused while it was down.
    warnings.removeIf([](const QString &line) {
        return line.startsWith(QLatin1String("mail store connection lost")) || line.contains(QLatin1String("cannot connect"));
    });
    // A row without an expected warning allows none at all apart from those just removed. The
    // others want exactly one line with the text, however many attempts failed: at least three
    // where the sign-in never succeeds.
    if (toldOnce.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    } else {
        QVERIFY2(std::count_if(warnings.begin(), warnings.end(),
                               [&](const QString &line) { return line.contains(toldOnce); })
                     == 1,
                 qPrintable(warnings.join(QLatin1Char('\n'))));
    }
    // A refused sign-in is told once as it begins, and once as it ends.
    const QString area = inbox ? QStringLiteral("store: ") : QStringLiteral("transport: ");
    // Two stale tokens followed by the right one give "store: ... refused ..." and then "store:
    // over", two entries for two refusals. A sign-in that never succeeds gives the first entry
    // alone.
    if (staleTokens > 0 || !signsIn) {
        QVERIFY2(told.size() == (signsIn ? 2 : 1), qPrintable(told.join(QLatin1Char('\n'))));
        QVERIFY2(told[0].startsWith(area) && told[0].contains(toldOnce), qPrintable(told[0]));
        if (signsIn)
            QCOMPARE(told[1], area + QStringLiteral("over"));
    } else {
        QVERIFY2(told.isEmpty(), qPrintable(told.join(QLatin1Char('\n'))));
    }
    // No token, nor what carries it, reaches the log.
    const QStringList lines = log.lines();
    // With no lines at all the search for secrets below would pass without having looked at
    // anything.
    QVERIFY(!lines.isEmpty());
    const int port = inbox ? rig.server.imapPort() : rig.server.smtpPort();
    // The two tokens, and for each the responses of both mechanisms: 2 + 2 * 2 = 6 strings. The
    // responses are looked for separately because the token need not be legible in its encoded
    // form.
    QByteArrayList secrets{stale, right};
    for (const mail::SignIn signIn : {mail::SignIn::XOAuth2, mail::SignIn::OAuthBearer})
        for (const QByteArray &token : {stale, right})
            secrets << mail::tokenResponse(signIn, "panel", QStringLiteral("127.0.0.1"), port, token);
    for (const QString &line : lines)
        for (const QByteArray &secret : secrets)
            QVERIFY2(!line.contains(QLatin1String(secret)), qPrintable(line));
}

// Has two roles: the test run itself, and the child that stopEndsWhateverHangs starts. The flag is
// examined before any application object is made, because a process may have only one and the
// child needs no windows.
int main(int argc, char **argv)
{
    if (argc >= 6 && QByteArray(argv[1]) == "--stop-while-busy") {
        QCoreApplication app(argc, argv);
        // Dropping the program name and the flag leaves the outbox, store, transport and password
        // command at indexes 0 to 3.
        return stopWhileBusy(app.arguments().mid(2));
    }
    QApplication app(argc, argv);
    tst_MailFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mailfaults.moc"
