// The panel's bus name and lock where they meet each other: a call made
// while the panel starts, a second start a moment after the first, runtime
// folders that two panels cannot share a lock in, the usual files of two
// homes on one bus, a burst of status calls and a stop behind it. The real
// program on a private session bus, codes read off real pseudo-terminals.

#include "app/panelidentity.h"
#include "app/panelservice.h"
#include "util/panel.h"
#include "util/privatebus.h"
#include "util/pty.h"
#include "util/servers.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include <sys/stat.h>

using namespace testutil;
using app::PanelIdentity;

namespace {

constexpr int kProgramMs = 20000; // the longest any run of the program may take

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A user's folders: settings, a Maildir inbox, a sendmail that delivers into sent/.
class Home {
public:
    Home()
    {
        for (const char *folder : {"config/dovrask", "data", "run", "tmp", "Maildir", "sent/tmp", "sent/new", "sent/cur"})
            QDir().mkpath(path(QString::fromLatin1(folder)));
        ::chmod(QFile::encodeName(path(QStringLiteral("run"))).constData(), 0700);
        writeFile(path(QStringLiteral("sendmail")),
                  QStringLiteral("#!/bin/sh\nf=$(date +%s%N).$$\ncat > '%1/tmp/'$f && mv '%1/tmp/'$f '%1/new/'$f\n")
                      .arg(path(QStringLiteral("sent")))
                      .toUtf8());
        QFile::setPermissions(path(QStringLiteral("sendmail")), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString usualSettings() const { return path(QStringLiteral("config/dovrask/dovrask.conf")); }

    QString settings(const QString &where, const QString &port) const
    {
        writeFile(where, QStringLiteral("notifications=false\n[serial]\nport=%1\n[mail]\nstore=maildir://%2\n"
                                        "transport=sendmail://%3\naddress=panel@example.org\npoll_ms=200\n"
                                        "[acknowledgment]\nrecipient=%4\n")
                             .arg(port, path(QStringLiteral("Maildir")), path(QStringLiteral("sendmail")),
                                  kOperatorAddress)
                             .toUtf8());
        return where;
    }

    // runFolder: relative to the home, or absolute.
    QProcessEnvironment environment(const QString &busAddress, const QString &runFolder = QStringLiteral("run")) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            environment.remove(QString::fromLatin1(name));
        if (!busAddress.isEmpty())
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir::isAbsolutePath(runFolder) ? runFolder : path(runFolder));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        environment.insert(QStringLiteral("HOME"), path(QString()));
        environment.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

private:
    QTemporaryDir m_dir;
};

// The real program, its log kept as it comes; stopped with SIGTERM at the end.
class Program {
public:
    Program(const QStringList &arguments, const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_log += QString::fromLocal8Bit(m_process.readAllStandardError()); });
        m_process.start(QStringLiteral(DOVRASK_PROGRAM), arguments);
    }
    ~Program()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished();
    }
    bool waitForLog(const QString &text, int timeoutMs = kProgramMs)
    {
        return QTest::qWaitFor([&] { return m_log.contains(text) || !isRunning(); }, timeoutMs) && m_log.contains(text);
    }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_pid ? m_pid : (m_pid = m_process.processId()); }
    int status() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }
    QString out() { return m_out += QString::fromLocal8Bit(m_process.readAllStandardOutput()); }
    QString log() const { return m_log; }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QString m_log, m_out;
    mutable qint64 m_pid = 0;
};

struct BusConnection {
    explicit BusConnection(const QString &address)
        : name(QStringLiteral("edges-%1").arg(++count)), bus(QDBusConnection::connectToBus(address, name))
    {
    }
    ~BusConnection() { QDBusConnection::disconnectFromBus(name); }
    static inline int count = 0;
    QString name;
    QDBusConnection bus;
};

QDBusMessage panelCall(const QString &service, const QString &method, const QVariantList &arguments = {},
                       const QString &interface = app::kPanelInterface)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, app::kPanelObjectPath, interface, method);
    message.setArguments(arguments);
    return message;
}

QVariant panelProperty(QDBusConnection &bus, const QString &service, const QString &name)
{
    const QDBusMessage reply = bus.call(panelCall(service, QStringLiteral("Get"), {app::kPanelInterface, name},
                                                  QStringLiteral("org.freedesktop.DBus.Properties")),
                                        QDBus::Block, kProgramMs);
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

QString headlessLine(const QString &file, qint64 pid)
{
    return QStringLiteral("dovrask: Dovrask already runs on %1 as pid %2; its window cannot be raised: it runs "
                          "without a display (QT_QPA_PLATFORM=offscreen, as the user service runs it), so there is "
                          "no window to raise\n")
        .arg(file)
        .arg(pid);
}

} // namespace

class tst_BusEdges : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void callDuringStartUpIsNotUndone();
    void secondStartAMomentAfter();
    void lockWhereTheRuntimeFolderCannotBeUsed_data();
    void lockWhereTheRuntimeFolderCannotBeUsed();
    void usualFilesOfTwoHomes();
    void burstOfStatusCalls();

private:
    PrivateBus m_bus;
};

void tst_BusEdges::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.error()));
    QCoreApplication::setOrganizationName(QStringLiteral("dovrask"));
    QCoreApplication::setApplicationName(QStringLiteral("dovrask"));
}

// A call answered while the panel starts is never undone by the start-up's
// reset of the switches: it is taken once the window has loaded.
void tst_BusEdges::callDuringStartUpIsNotUndone()
{
    Home home;
    BusConnection caller(m_bus.address());
    for (int run = 0; run < 6; ++run) {
        Pty pty;
        const QString file = home.settings(home.path(QStringLiteral("board.conf")), pty.slavePath());
        const QString name = PanelIdentity::of(file).busName;
        Program panel({"--config", file}, home.environment(m_bus.address()));
        // Called as soon as the name is there, again until one is taken.
        QDBusMessage reply;
        const QDeadlineTimer deadline(kProgramMs);
        while (!deadline.hasExpired() && panel.isRunning()) {
            reply = caller.bus.call(panelCall(name, QStringLiteral("SwitchDevice"), {2u, true}), QDBus::Block,
                                    kProgramMs);
            const QDBusError::ErrorType error = QDBusError(reply).type();
            if (reply.type() == QDBusMessage::ReplyMessage
                || (error != QDBusError::ServiceUnknown && error != QDBusError::UnknownObject))
                break;
            QThread::usleep(500);
        }
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage() + panel.log()));
        QVERIFY2(panel.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panel.log()));
        QCOMPARE(panelProperty(caller.bus, name, QStringLiteral("Device2")), QVariant(true));
        caller.bus.call(panelCall(name, QStringLiteral("SwitchDevice"), {4u, true}), QDBus::Block, kProgramMs);
        QCOMPARE(pty.read(2), QByteArray("bd"));
    }
}

// Two starts a moment apart on one file: one runs, the other names it, by
// the id it wrote, and exits as a second start does, never "not on this
// session bus"; the lock file holds the id of the pair before meanwhile.
void tst_BusEdges::secondStartAMomentAfter()
{
    Home home;
    const QString file = home.settings(home.path(QStringLiteral("board.conf")), QStringLiteral("/dev/null"));
    const QString settled = QFileInfo(file).canonicalFilePath();
    for (int pair = 0; pair < 6; ++pair) {
        auto first = std::make_unique<Program>(QStringList{"--config", file}, home.environment(m_bus.address()));
        auto second = std::make_unique<Program>(QStringList{"--config", file}, home.environment(m_bus.address()));
        QVERIFY(QTest::qWaitFor([&] { return !first->isRunning() || !second->isRunning(); }, kProgramMs));
        if (second->isRunning())
            std::swap(first, second);
        QVERIFY2(first->isRunning(), qPrintable(first->log() + second->log()));
        QCOMPARE(second->status(), 1);
        QCOMPARE(second->log(), headlessLine(settled, first->pid()));
        QCOMPARE(second->out(), QString());
        QVERIFY2(first->waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(first->log()));
    }
}

void tst_BusEdges::lockWhereTheRuntimeFolderCannotBeUsed_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("missing where it cannot be made, as a stale one") << "stale";
    QTest::newRow("shared, mode 1777") << "shared";
    QTest::newRow("another user's") << "foreign";
}

// No session bus, so the lock alone keeps a second panel off the file: its
// folder must be one both meet in and nobody else can touch.
void tst_BusEdges::lockWhereTheRuntimeFolderCannotBeUsed()
{
    QFETCH(QString, setup);
    Home home;
    Pty pty;
    // A stale one: its folder gone with the session that made it, and not
    // to be made again (here: under a file).
    QString run = home.path(setup == QLatin1String("stale") ? QStringLiteral("board.conf/run")
                                                            : QStringLiteral("shared-run"));
    // Without root no folder can be given away: root's own home stands in.
    const bool foreignAtHand = setup == QLatin1String("foreign") && ::geteuid() != 0;
    if (foreignAtHand) {
        struct stat info {};
        if (::stat("/root", &info) != 0 || info.st_uid == ::getuid())
            QSKIP("no folder of another user at hand (run as root, or where /root is root's)");
        run = QStringLiteral("/root");
    } else if (setup != QLatin1String("stale")) {
        QCOMPARE(::mkdir(QFile::encodeName(run).constData(), 0700), 0);
        if (setup == QLatin1String("shared"))
            QCOMPARE(::chmod(QFile::encodeName(run).constData(), 01777), 0);
        else
            QCOMPARE(::chown(QFile::encodeName(run).constData(), ::getuid() + 1, ::getgid()), 0);
    }
    const QString file = home.settings(home.path(QStringLiteral("board.conf")), pty.slavePath());
    Program panel({"--config", file}, home.environment(QString(), run));
    QVERIFY2(panel.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panel.log()));
    QVERIFY2(panel.log().contains(QStringLiteral("is not a private folder of this user: the lock is %1/dovrask-runtime-")
                                      .arg(home.path(QStringLiteral("tmp")))),
             qPrintable(panel.log()));
    Program second({"--config", file}, home.environment(QString(), run));
    QVERIFY(second.process().waitForFinished(kProgramMs));
    QCOMPARE(second.status(), 1);
    QCOMPARE(second.log(), QStringLiteral("dovrask: Dovrask already runs on %1 as pid %2; there is no session bus to "
                                          "ask it to show its window\n")
                               .arg(QFileInfo(file).canonicalFilePath())
                               .arg(panel.pid()));
    // The first goes on alone with the inbox: one code for the command.
    deliverToMaildir(home.path(QStringLiteral("Maildir")),
                     QStringLiteral("From: %1\r\nTo: panel@example.org\r\nSubject: device3 on\r\nMessage-ID: <x@test>\r\n"
                                    "\r\nx\r\n")
                         .arg(kOperatorAddress)
                         .toUtf8());
    QCOMPARE(pty.read(1, 10000), QByteArray("c"));
    QCOMPARE(pty.read(1, 1000), QByteArray());
}

// Two homes, each with its usual settings file, on one bus and one runtime
// folder (a second account's panel, a container, a test): two panels, each
// told apart by its file; the short name goes to the first, and the second
// says whose it is.
void tst_BusEdges::usualFilesOfTwoHomes()
{
    Home homeA, homeB;
    Pty ptyA, ptyB;
    const QString fileA = QFileInfo(homeA.settings(homeA.usualSettings(), ptyA.slavePath())).canonicalFilePath();
    const QString fileB = QFileInfo(homeB.settings(homeB.usualSettings(), ptyB.slavePath())).canonicalFilePath();
    const QProcessEnvironment environmentA = homeA.environment(m_bus.address());
    const QProcessEnvironment environmentB = homeB.environment(m_bus.address(), homeA.path(QStringLiteral("run")));
    Program panelA({}, environmentA);
    QVERIFY2(panelA.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panelA.log()));
    QVERIFY2(panelA.log().contains(QStringLiteral("on the session bus also as org.example.dovrask")),
             qPrintable(panelA.log()));
    Program panelB({}, environmentB);
    QVERIFY2(panelB.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panelB.log()));
    QVERIFY2(panelB.log().contains(QStringLiteral("org.example.dovrask is owned by the panel on %1 (pid %2) - scripts "
                                                  "reach this one by its own name")
                                       .arg(fileA)
                                       .arg(panelA.pid())),
             qPrintable(panelB.log()));

    const auto run = [](const QStringList &arguments, const QProcessEnvironment &environment) {
        Program program(arguments, environment);
        program.process().waitForFinished(kProgramMs);
        return std::make_pair(program.status(), program.out());
    };
    QCOMPARE(run({"--switch", "1", "on"}, environmentB).first, 0);
    QCOMPARE(run({"--switch", "2", "on"}, environmentA).first, 0);
    QCOMPARE(ptyB.read(1), QByteArray("a"));
    QCOMPARE(ptyA.read(1), QByteArray("b"));
    const QList<std::pair<QProcessEnvironment, QString>> homes{{environmentA, fileA}, {environmentB, fileB}};
    const QList<qint64> pids{panelA.pid(), panelB.pid()};
    for (qsizetype i = 0; i < homes.size(); ++i) {
        const auto [status, out] = run({"--status"}, homes[i].first);
        QCOMPARE(status, 0);
        QVERIFY2(out.startsWith(QStringLiteral("panel     org.example.dovrask.dovrask_")), qPrintable(out));
        QVERIFY2(out.section(QLatin1Char('\n'), 0, 0).endsWith(QStringLiteral(", pid %1, %2").arg(pids[i]).arg(homes[i].second)),
                 qPrintable(out));
    }
    BusConnection caller(m_bus.address());
    QCOMPARE(panelProperty(caller.bus, app::kPanelBusName, QStringLiteral("SettingsFile")), QVariant(fileA));
}

// A burst of status calls mails one status at a time: the calls that come
// while one is mailed are refused, and a stop behind a burst is not held.
void tst_BusEdges::burstOfStatusCalls()
{
    Home home;
    Pty pty;
    const QString file = home.settings(home.path(QStringLiteral("board.conf")), pty.slavePath());
    const QString name = PanelIdentity::of(file).busName;
    Program panel({"--config", file}, home.environment(m_bus.address()));
    QVERIFY2(panel.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panel.log()));
    BusConnection caller(m_bus.address());
    constexpr int kBurst = 1000;
    QList<QDBusPendingCall> calls;
    for (int i = 0; i < kBurst; ++i)
        calls << caller.bus.asyncCall(panelCall(name, QStringLiteral("SendStatus")), kProgramMs);
    QVERIFY(QTest::qWaitFor(
        [&] { return std::all_of(calls.cbegin(), calls.cend(), [](const QDBusPendingCall &c) { return c.isFinished(); }); },
        kProgramMs * 2));
    int mailed = 0;
    for (const QDBusPendingCall &c : calls) {
        if (!c.isError()) {
            QCOMPARE(c.reply().arguments().value(0).toString(),
                     QStringLiteral(": Device1 Off : Device2 Off : Device3 Off : Device4 Off"));
            ++mailed;
            continue;
        }
        QCOMPARE(c.error().name(), app::kErrorBusy);
        QCOMPARE(c.error().message(), QStringLiteral("a status is being mailed: one at a time, ask again once it is answered"));
    }
    qInfo() << kBurst << "calls in a burst:" << mailed << "statuses mailed";
    QVERIFY(mailed >= 1);
    QVERIFY2(mailed <= 10, qPrintable(QString::number(mailed)));
    // A status mails two acknowledgments, as a status mail does.
    QCOMPARE(waitForMaildirMessages(home.path(QStringLiteral("sent")), 2 * mailed).size(), 2 * mailed);

    calls.clear();
    for (int i = 0; i < kBurst; ++i)
        calls << caller.bus.asyncCall(panelCall(name, QStringLiteral("SendStatus")), kProgramMs);
    QVERIFY(QTest::qWaitFor([&] { return calls.first().isFinished(); }, kProgramMs));
    QElapsedTimer stopping;
    stopping.start();
    panel.process().terminate();
    QVERIFY2(panel.process().waitForFinished(10000), "still running 10 s after SIGTERM");
    qInfo() << "stopped" << stopping.elapsed() << "ms after SIGTERM, behind a burst of" << kBurst << "calls";
    QCOMPARE(panel.status(), 0);
}

QTEST_GUILESS_MAIN(tst_BusEdges)
#include "tst_busedges.moc"
