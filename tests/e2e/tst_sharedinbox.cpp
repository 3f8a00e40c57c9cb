// The walk over an inbox that the operator's own mail program changes at
// the same time, on every kind of store: messages deleted behind the walk,
// a server that renews its UIDs, servers that tell of new mail only when
// asked, a start that passes over the mail already there. The codes on the
// line are the record: nothing lost, nothing twice.

#include "util/commandmail.h"
#include "util/fakes.h"
#include "util/maillog.h"
#include "util/panel.h"
#include "util/proxy.h"
#include "util/quickmailsettings.h"
#include "util/scriptedserver.h"
#include "util/servers.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QTest>
#include <QTimer>

#include <memory>

#include <unistd.h>

using namespace testutil;

namespace {

constexpr int kPollMs = 200;
using Kind = int;
enum : Kind { Scripted, Real, Maildir, Mbox };
const char *const kKindNames[] = {"scripted IMAP", "dovecot", "Maildir", "mbox"};

// An inbox of one kind, filled by delivery and emptied as another mail
// program would: the scripted server expunges, dovecot and the Maildir
// lose files, the mbox is written anew without the messages.
class Store {
public:
    explicit Store(Kind kind, int awayMs = 0) : m_kind(kind), m_awayMs(awayMs) {}

    bool start()
    {
        if (!m_root.isValid())
            return false;
        if (m_kind == Scripted) {
            m_scripted = std::make_unique<ScriptedServer>();
            return m_scripted->start();
        }
        if (m_kind == Real) {
            m_dovecot = std::make_unique<Dovecot>(m_root);
            if (!m_dovecot->start())
                return false;
            if (m_awayMs > 0) {
                m_proxy = std::make_unique<Proxy>(m_dovecot->imapPort());
                m_proxy->setDelayMs(m_awayMs);
            }
            return true;
        }
        if (m_kind == Maildir)
            return QDir().mkpath(maildir() + QStringLiteral("/new")) && QDir().mkpath(maildir() + QStringLiteral("/cur"))
                   && QDir().mkpath(maildir() + QStringLiteral("/tmp"));
        return writeMbox();
    }

    mail::MailSettings settings() const
    {
        mail::MailSettings settings = quickMailSettings(m_root.filePath(QStringLiteral("outbox")), 5000);
        settings.transport = QStringLiteral("sendmail:///bin/true");
        switch (m_kind) {
        case Scripted:
            settings.store = QStringLiteral("imap://%1@127.0.0.1:%2").arg(ScriptedServer::kUser).arg(m_scripted->imapPort());
            settings.passwordCommand = QStringLiteral("echo '%1'").arg(ScriptedServer::kPassword);
            break;
        case Real:
            settings.store = QStringLiteral("imap://%1@127.0.0.1:%2").arg(Dovecot::kUser)
                                 .arg(m_proxy ? m_proxy->port() : m_dovecot->imapPort());
            settings.passwordCommand = QStringLiteral("echo '%1'").arg(Dovecot::kPassword);
            settings.caFile = m_root.certificate();
            break;
        case Maildir:
            settings.store = QStringLiteral("maildir://") + maildir();
            break;
        case Mbox:
            settings.store = QStringLiteral("mbox://") + mboxPath();
            break;
        }
        return settings;
    }

    ScriptedServer &scripted() { return *m_scripted; }

    bool deliver(const QByteArray &message)
    {
        Delivered delivered{QStringLiteral("%1.M%2P%3.test").arg(1700000000 + m_messages.size()).arg(m_messages.size()).arg(::getpid()),
                            0, message};
        bool ok = true;
        if (m_kind == Scripted) {
            delivered.uid = m_scripted->addMessage(message);
            ok = delivered.uid != 0;
        } else if (m_kind == Mbox) {
            QFile file(mboxPath());
            ok = file.open(QIODevice::Append) && file.write(mboxEntry(message)) > 0;
        } else {
            const QString tmp = maildir() + QStringLiteral("/tmp/") + delivered.name;
            QFile file(tmp);
            ok = file.open(QIODevice::WriteOnly) && file.write(message) == message.size();
            file.close();
            if (m_kind == Real)
                ok = ok && Dovecot::ownMail(tmp);
            ok = ok && QFile::rename(tmp, maildir() + QStringLiteral("/new/") + delivered.name);
        }
        m_messages << delivered;
        return ok;
    }

    // A file of the Maildir's (dovecot's or ours) at `path` ("new/NAME",
    // "cur/NAME:2,S"), written in tmp/ and renamed there: a delivery that
    // began earlier than its landing, or a message moved in from another
    // folder with its own name.
    bool land(const QByteArray &message, const QString &path)
    {
        const QString tmp = maildir() + QStringLiteral("/tmp/landing");
        QFile file(tmp);
        bool ok = file.open(QIODevice::WriteOnly) && file.write(message) == message.size();
        file.close();
        if (m_kind == Real)
            ok = ok && Dovecot::ownMail(tmp);
        return ok && QFile::rename(tmp, maildir() + QLatin1Char('/') + path);
    }
    // The message delivered as the `delivered`-th one moved to cur/ with
    // flags, as a mail program does once it has seen it.
    bool moveToCur(int delivered, const QString &flags)
    {
        const QString name = m_messages[delivered].name;
        return QFile::rename(maildir() + QStringLiteral("/new/") + name,
                             maildir() + QStringLiteral("/cur/") + name + QStringLiteral(":2,") + flags);
    }

    // Mail read long ago, as a Maildir keeps it (dovecot's and ours): in cur/.
    bool fillRead(int count)
    {
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            QFile file(maildir() + QStringLiteral("/cur/%1.M%2P%3.old:2,S").arg(1600000000 + i).arg(i).arg(::getpid()));
            ok = file.open(QIODevice::WriteOnly) && file.write("From: someone@example.net\r\nSubject: old\r\n\r\nold\r\n") > 0;
            file.close();
            ok = ok && (m_kind != Real || Dovecot::ownMail(file.fileName()));
        }
        return ok;
    }

    // Removes the messages delivered as the `delivered`-th ones (0 the first).
    bool remove(const QList<int> &delivered)
    {
        for (const int i : delivered)
            m_messages[i].gone = true;
        if (m_kind == Scripted) {
            QList<quint32> uids;
            for (const int i : delivered)
                uids << m_messages[i].uid;
            return m_scripted->expungeUids(uids);
        }
        if (m_kind == Mbox)
            return writeMbox();
        for (const int i : delivered) {
            bool found = false;
            for (const char *sub : {"/new", "/cur"}) {
                const QDir dir(maildir() + QLatin1String(sub));
                for (const QString &name : dir.entryList({m_messages[i].name + QLatin1Char('*')}, QDir::Files))
                    found = QFile::remove(dir.filePath(name)) || found;
            }
            if (!found)
                return false;
        }
        return true;
    }

private:
    struct Delivered {
        QString name;
        quint32 uid;
        QByteArray data;
        bool gone = false;
    };

    QString maildir() const
    {
        return m_kind == Real ? m_dovecot->maildir() : m_root.filePath(QStringLiteral("Maildir"));
    }
    QString mboxPath() const { return m_root.filePath(QStringLiteral("mbox")); }
    static QByteArray mboxEntry(const QByteArray &message)
    {
        return "From boss@example.org Thu Dec 24 07:00:00 2026\n" + QByteArray(message).replace("\r\n", "\n") + "\n";
    }
    // As a mail program does it: a new file in the old one's place.
    bool writeMbox()
    {
        QByteArray all;
        for (const Delivered &message : m_messages)
            if (!message.gone)
                all += mboxEntry(message.data);
        const QString next = mboxPath() + QStringLiteral(".new");
        QFile file(next);
        if (!file.open(QIODevice::WriteOnly) || file.write(all) != all.size())
            return false;
        file.close();
        return ::rename(QFile::encodeName(next).constData(), QFile::encodeName(mboxPath()).constData()) == 0;
    }

    Kind m_kind;
    int m_awayMs; // dovecot's answers come that much later, through a proxy
    ServerRoot m_root;
    std::unique_ptr<Dovecot> m_dovecot;
    std::unique_ptr<Proxy> m_proxy;
    std::unique_ptr<ScriptedServer> m_scripted;
    QList<Delivered> m_messages;
};

// The panel on a store, fed commands in the order of kCommands.
struct Rig {
    explicit Rig(Kind kind, int awayMs = 0) : store(kind, awayMs) {}

    void load(mail::StartAt startAt = mail::StartAt::First, int tickMs = kPollMs)
    {
        panel = std::make_unique<RealPanel>(link, store.settings(), app::PortTimings{0, tickMs, 45000}, startAt);
        panel->port->load();
    }
    bool deliver(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            if (!store.deliver(commandMail(kCommands[sent++ % kCommands.size()])))
                return false;
        return true;
    }
    // The codes written are `expected`, and stay so for a few ticks more.
    bool wrote(const QByteArray &expected, int timeoutMs = 15000)
    {
        return link.cameToWrite(expected, timeoutMs, 4 * kPollMs);
    }
    QByteArray why(const QByteArray &expected) const { return "codes written " + link.written + ", expected " + expected; }

    Store store;
    RecordingLink link;
    std::unique_ptr<RealPanel> panel;
    int sent = 0;
};

} // namespace

class tst_SharedInbox : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void deletedWhileWalking_data();
    void deletedWhileWalking();
    void startAtNew_data();
    void startAtNew();
    void serversThatTellLittle_data();
    void serversThatTellLittle();
    void commandAtTheNextTick_data();
    void commandAtTheNextTick();
    void landedWithAnOldName_data();
    void landedWithAnOldName();
    void commandBeforeTheFirstTick_data();
    void commandBeforeTheFirstTick();
};

void tst_SharedInbox::deletedWhileWalking_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("arrivals"); // commands delivered with the deletion
    QTest::addColumn<QList<int>>("deleted"); // which of the three shown go
    for (const Kind kind : {Scripted, Real, Maildir, Mbox}) {
        const QByteArray name(kKindNames[kind]);
        QTest::newRow(name + ": two shown deleted, two delivered") << kind << 2 << QList<int>{0, 1};
        QTest::newRow(name + ": the last shown deleted, one delivered") << kind << 1 << QList<int>{2};
        QTest::newRow(name + ": all shown deleted, one delivered") << kind << 1 << QList<int>{0, 1, 2};
    }
}

void tst_SharedInbox::deletedWhileWalking()
{
    QFETCH(Kind, kind);
    QFETCH(int, arrivals);
    QFETCH(QList<int>, deleted);
    Rig rig(kind);
    QVERIFY(rig.store.start());
    QVERIFY(rig.deliver(3));
    rig.load();
    QVERIFY2(rig.wrote(codes(3)), rig.why(codes(3)));

    // Between two ticks, as the operator's mail program does it.
    QVERIFY(rig.deliver(arrivals));
    QVERIFY(rig.store.remove(deleted));
    QVERIFY2(rig.wrote(codes(3 + arrivals)), rig.why(codes(3 + arrivals)));
    // The walk goes on.
    QVERIFY(rig.deliver());
    QVERIFY2(rig.wrote(codes(4 + arrivals)), rig.why(codes(4 + arrivals)));
}

void tst_SharedInbox::startAtNew_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("present");
    QTest::addColumn<bool>("serverDownAtStart");
    QTest::newRow("dovecot, 1,000 messages") << Kind(Real) << 1000 << false;
    QTest::newRow("Maildir, 10 messages") << Kind(Maildir) << 10 << false;
    QTest::newRow("Maildir, 100,000 messages") << Kind(Maildir) << 100000 << false;
    QTest::newRow("mbox, 10 messages") << Kind(Mbox) << 10 << false;
    QTest::newRow("scripted IMAP, the first sign-in fails") << Kind(Scripted) << 10 << true;
}

// Commands already in the inbox are not carried out; the first one that
// comes later is, at once.
void tst_SharedInbox::startAtNew()
{
    QFETCH(Kind, kind);
    QFETCH(int, present);
    QFETCH(bool, serverDownAtStart);
    Rig rig(kind);
    QVERIFY(rig.store.start());
    for (int i = 0; i < present; ++i)
        QVERIFY(rig.store.deliver(commandMail(QStringLiteral("device4 on"))));
    // Delivered a while ago: an mbox's last message counts once the file is still.
    if (kind == Mbox)
        QTest::qWait(1500);
    if (serverDownAtStart)
        QVERIFY(rig.store.scripted().down(ScriptedServer::Service::Imap));
    const MailLog log;
    rig.load(mail::StartAt::New);
    if (serverDownAtStart) {
        QTest::qWait(3 * kPollMs);
        QVERIFY(rig.store.scripted().up(ScriptedServer::Service::Imap));
    }
    const QString told = QStringLiteral("the walk starts after the %1 messages already in the inbox").arg(present);
    QVERIFY2(QTest::qWaitFor([&] { return log.lines().contains(told); }, 60000), qPrintable(log.lines().join('\n')));
    QVERIFY(rig.deliver());
    QVERIFY2(rig.wrote(codes(1), 20000), rig.why(codes(1)));
}

void tst_SharedInbox::serversThatTellLittle_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("new mail told only at DONE or NOOP") << "lazy-idle";
    QTest::newRow("UIDs renewed") << "renumber";
    QTest::newRow("AUTHENTICATE LOGIN the only password sign-in") << "login-only";
}

void tst_SharedInbox::serversThatTellLittle()
{
    QFETCH(QString, mode);
    Rig rig(Scripted);
    QVERIFY(rig.store.start());
    ScriptedServer &server = rig.store.scripted();
    QVERIFY(server.offer(QStringLiteral("IDLE"), true));
    if (mode == QLatin1String("lazy-idle"))
        QVERIFY(server.setImapMode(mode));
    if (mode == QLatin1String("login-only"))
        QVERIFY(server.offer(QStringLiteral("PLAIN"), false));
    QVERIFY(rig.deliver(3));
    const MailLog log;
    rig.load();
    QVERIFY2(rig.wrote(codes(3)), rig.why(codes(3)));
    if (mode == QLatin1String("renumber")) {
        QVERIFY(server.request(QStringLiteral("RENUMBER")).startsWith(QLatin1String("OK")));
        QVERIFY2(QTest::qWaitFor([&] { return log.lines().filter(QStringLiteral("renewed the UIDs")).size() == 1; },
                                 10000),
                 qPrintable(log.lines().join('\n')));
    }
    // Each command at the next tick or the one after.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(rig.deliver());
        QVERIFY2(rig.wrote(codes(4 + i), 3 * kPollMs), rig.why(codes(4 + i)));
    }
    QCOMPARE(log.lines().filter(QStringLiteral("renewed the UIDs")).size(), mode == QLatin1String("renumber") ? 1 : 0);
    if (mode == QLatin1String("login-only"))
        QVERIFY(server.log().contains(QLatin1String("imap AUTHENTICATE LOGIN")));
}

void tst_SharedInbox::commandAtTheNextTick_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("tickMs");
    QTest::addColumn<int>("awayMs");
    QTest::addColumn<int>("stalledReadMs"); // each FETCH of the scripted server's answered that much later
    QTest::addColumn<int>("present"); // messages there before the start, passed over (no status mail then)
    for (const Kind kind : {Scripted, Real, Maildir})
        QTest::newRow(kKindNames[kind]) << kind << 1000 << 0 << 0 << 0;
    // The refresh and the read after it: four round trips of 50 ms, more than a tenth of the tick.
    QTest::newRow("dovecot 50 ms away, 500 ms tick") << Kind(Real) << 500 << 50 << 0 << 0;
    // A quick NOOP, slow reads: the read's own time counts.
    QTest::newRow("scripted IMAP, each FETCH 50 ms late, 500 ms tick") << Kind(Scripted) << 500 << 0 << 50 << 0;
    // dovecot's NOOPs after new mail take some hundred milliseconds there (its open as long), others one.
    QTest::newRow("dovecot, 10,000 messages") << Kind(Real) << 1000 << 0 << 0 << 10000;
}

// A status mail first: its acknowledgments' pauses (400 ms) hold the
// window at start-up and at the first tick. A command delivered between two
// ticks after that is carried out at the next tick all the same, each time,
// also where the refresh and the read after it take long: a server far
// away, slow reads, a large folder (there the walk starts after its mail).
void tst_SharedInbox::commandAtTheNextTick()
{
    QFETCH(Kind, kind);
    QFETCH(int, tickMs);
    QFETCH(int, awayMs);
    QFETCH(int, stalledReadMs);
    QFETCH(int, present);
    Rig rig(kind, awayMs);
    QVERIFY(rig.store.start());
    const QStringList stalled{QStringLiteral("delay=%1").arg(stalledReadMs), QStringLiteral("times=0")};
    QVERIFY(stalledReadMs == 0 || rig.store.scripted().setImapMode(QStringLiteral("slow-fetch"), stalled));
    QVERIFY(rig.store.fillRead(present));
    if (present == 0)
        QVERIFY(rig.store.deliver(commandMail(QStringLiteral("status"))));
    rig.load(present > 0 ? mail::StartAt::New : mail::StartAt::First, tickMs);
    int ticks = 0;
    QObject::connect(rig.panel->port->Timer1, &QTimer::timeout, rig.panel->port.get(), [&ticks] { ++ticks; });
    // A large folder takes dovecot a while to open; the walk starts after it at a tick.
    QVERIFY(present == 0 || QTest::qWaitFor([&] { return rig.panel->client.sessionId() != 0 && ticks >= 1; }, 30000));
    for (int i = 0; i < 4; ++i) {
        // Half a tick after one tick's work is done.
        const int seen = ticks;
        QVERIFY(QTest::qWaitFor([&] { return ticks > seen; }, 5000));
        QTest::qWait(tickMs / 4);
        const int delivered = ticks;
        QVERIFY(rig.deliver());
        QVERIFY2(QTest::qWaitFor([&] { return rig.link.written == codes(i + 1); }, 5000), rig.why(codes(i + 1)));
        QVERIFY2(ticks - delivered == 1, QByteArray::number(ticks - delivered) + " ticks after its delivery");
    }
}

void tst_SharedInbox::landedWithAnOldName_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("how");
    for (const Kind kind : {Real, Maildir}) {
        const QByteArray name(kKindNames[kind]);
        QTest::newRow(name + ": a slow delivery, named before those shown") << kind << "new/1699999999.M1P1.slow";
        QTest::newRow(name + ": moved in from another folder with its name")
            << kind << "cur/1600000000.M1P1.elsewhere:2,S";
        // Not landed: the one shown and the next, not yet shown, moved to cur/.
        QTest::newRow(name + ": moved to cur/ with flags, shown and not yet shown") << kind << "move";
    }
}

// Two commands walked, then a third lands with a name that sorts before
// them: it is carried out at its tick all the same, and the walk goes on.
void tst_SharedInbox::landedWithAnOldName()
{
    QFETCH(Kind, kind);
    QFETCH(QString, how);
    Rig rig(kind);
    QVERIFY(rig.store.start());
    QVERIFY(rig.deliver(2));
    rig.load();
    QVERIFY2(rig.wrote(codes(2)), rig.why(codes(2)));
    if (how == QLatin1String("move")) {
        QVERIFY(rig.deliver());
        QVERIFY(rig.store.moveToCur(1, QStringLiteral("S")));
        QVERIFY(rig.store.moveToCur(2, QStringLiteral("FS")));
    } else {
        QVERIFY(rig.store.land(commandMail(kCommands[rig.sent++]), how));
    }
    QVERIFY2(rig.wrote(codes(3)), rig.why(codes(3)));
    QVERIFY(rig.deliver());
    QVERIFY2(rig.wrote(codes(4)), rig.why(codes(4)));
}

void tst_SharedInbox::commandBeforeTheFirstTick_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("awayMs"); // dovecot through a proxy
    for (const Kind kind : {Scripted, Real, Maildir})
        QTest::newRow(kKindNames[kind]) << kind << 0;
    QTest::newRow("dovecot 50 ms away") << Kind(Real) << 50;
}

// The first tick after start-up has its refresh too: a command delivered to
// an empty inbox after the start-up read, well before that tick, is obeyed at it.
void tst_SharedInbox::commandBeforeTheFirstTick()
{
    QFETCH(Kind, kind);
    QFETCH(int, awayMs);
    constexpr int kTickMs = 1000;
    Rig rig(kind, awayMs);
    QVERIFY(rig.store.start());
    rig.load(mail::StartAt::First, kTickMs);
    int ticks = 0;
    QObject::connect(rig.panel->port->Timer1, &QTimer::timeout, rig.panel->port.get(), [&ticks] { ++ticks; });
    // Past the start-up's own refresh, a good while before the tick.
    QTest::qWait(kTickMs / 4);
    QCOMPARE(ticks, 0);
    QVERIFY(rig.deliver());
    QVERIFY2(QTest::qWaitFor([&] { return rig.link.written == codes(1); }, 5000), rig.why(codes(1)));
    QVERIFY2(ticks == 1, QByteArray::number(ticks) + " ticks after the start-up");
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    tst_SharedInbox test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sharedinbox.moc"
