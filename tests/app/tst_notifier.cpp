#include "app/notifier.h"
#include "util/notificationservice.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using app::Notifier;

namespace {

using testutil::NotificationService;

// Runs "begin KEY|SUMMARY|FIX" and "end KEY|SUMMARY" steps without waiting
// between them, except at "wait", then waits until the notifier is done.
void run(Notifier &notifier, const QStringList &steps)
{
    // wait() sees only signals that arrive while it is waiting. The notifier therefore has to
    // report idle later, from the event loop, and not from within problemBegan() or
    // problemEnded().
    QSignalSpy idle(&notifier, &Notifier::idle);
    for (const QString &step : steps) {
        if (step == QLatin1String("wait")) {
            QVERIFY(idle.wait());
            idle.clear();
            continue;
        }
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        // Only the first blank separates the verb, so summaries and fixes may contain blanks. The
        // parts are split at the bar because keys contain slashes.
        const QStringList args = step.section(QLatin1Char(' '), 1).split(QLatin1Char('|'));
        if (verb == QLatin1String("begin") && args.size() == 3)
            notifier.problemBegan(args[0], args[1], args[2]);
        else if (verb == QLatin1String("end") && args.size() == 2)
            notifier.problemEnded(args[0], args[1]);
        else
            QFAIL(qPrintable(QStringLiteral("bad step: ") + step));
    }
    // Waits for an idle of its own after the last step, so a list must not end with "wait". A
    // failure here returns from run() only, and the calling test goes on to its comparison.
    QVERIFY(idle.wait());
}

// Runs an object on a thread of its own while it lives, then gives it back.
class ServiceThread {
public:
    explicit ServiceThread(QObject &object) : m_object(object)
    {
        m_thread.start();
        m_object.moveToThread(&m_thread);
    }
    ~ServiceThread()
    {
        QThread *home = QThread::currentThread();
        QMetaObject::invokeMethod(&m_object, [this, home] { m_object.moveToThread(home); },
                                  Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

private:
    QObject &m_object;
    QThread m_thread;
};

} // namespace

class TestNotifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void transitions_data();
    void transitions();
    void headlessPlatform_data();
    void headlessPlatform();
    void noDesktopOnThisPlatform();
    void whyOff_data();
    void whyOff();
    void serviceAppearsLater();
    void silentService();
    void fromAnotherThread();
    void withdraw_data();
    void withdraw();
    void withdrawFromASilentService();

private:
    // Holds the daemon's configuration and its socket. Declared before the process so that the
    // directory is removed after it.
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    // Goes into the connection names. QtDBus keeps connections by name for the whole process and
    // would hand back an existing one for a name already in use.
    int m_round = 0;
    QString m_notifierName;
    QString m_serviceName;
    std::unique_ptr<NotificationService> m_service;
    std::unique_ptr<Notifier> m_notifier;

    // Looks up the open connection by its name, so it is of use only between init() and cleanup().
    QDBusConnection serviceBus() const { return QDBusConnection(m_serviceName); }
    // The reference is good until the next call or until cleanup(), whichever destroys the
    // notifier first.
    Notifier &makeNotifier(bool enabled = true, int timeoutMs = Notifier::kDefaultCallTimeoutMs)
    {
        m_notifier = std::make_unique<Notifier>(enabled, QDBusConnection(m_notifierName), timeoutMs);
        return *m_notifier;
    }
};

void TestNotifier::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A bus of our own that starts no services: a notification daemon
    // installed on this machine must not answer in place of the fake one.
    QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
    // The configuration names no service directories, so the daemon cannot start anything on
    // demand. Its policy lets any client own any name, which the fake service needs to take the
    // standard one.
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig>\n"
                                "  <type>session</type>\n"
                                "  <listen>unix:dir=%1</listen>\n"
                                "  <policy context=\"default\">\n"
                                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                "    <allow eavesdrop=\"true\"/>\n"
                                "    <allow own=\"*\"/>\n"
                                "  </policy>\n"
                                "</busconfig>\n")
                     .arg(m_dir.path())
                     .toUtf8());
    // Closing writes out what is still buffered; the daemon reads the file as soon as it starts.
    config.close();
    // Without forking, the daemon stays the child that cleanupTestCase() can stop. It picks its
    // own socket name in the directory, so its address has to be read from standard output.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    QVERIFY2(m_daemon.waitForStarted(), "dbus-daemon did not start (Debian package dbus-daemon)");
    // Output may arrive in pieces, so this goes on until a whole line is there. If the daemon
    // exits or stays quiet for too long, the wait fails and its error output becomes the message.
    while (!m_daemon.canReadLine())
        QVERIFY2(m_daemon.waitForReadyRead(), qPrintable(m_daemon.readAllStandardError()));
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());
    // The session bus too, so that a notifier that wrongly thinks it has a
    // desktop reaches the fake service rather than this machine's.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
}

void TestNotifier::cleanupTestCase()
{
    m_daemon.terminate();
    // Waits for the exit, so that the process object is not destroyed while the daemon still runs.
    m_daemon.waitForFinished();
}

void TestNotifier::init()
{
    ++m_round;
    m_notifierName = QStringLiteral("notifier-%1").arg(m_round);
    m_serviceName = QStringLiteral("service-%1").arg(m_round);
    QVERIFY(QDBusConnection::connectToBus(m_address, m_notifierName).isConnected());
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_serviceName);
    QVERIFY(bus.isConnected());
    m_service = std::make_unique<NotificationService>();
    QVERIFY(bus.registerObject(NotificationService::kPath, m_service.get(), QDBusConnection::ExportScriptableSlots));
    QVERIFY(bus.registerService(NotificationService::kService));
}

void TestNotifier::cleanup()
{
    m_notifier.reset();
    if (m_service)
        QCOMPARE(m_service->malformed, QStringList());
    serviceBus().unregisterObject(NotificationService::kPath);
    serviceBus().unregisterService(NotificationService::kService);
    m_service.reset();
    QDBusConnection::disconnectFromBus(m_serviceName);
    QDBusConnection::disconnectFromBus(m_notifierName);
}

void TestNotifier::transitions_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");

    const QStringList plain{QStringLiteral("body")};
    const QString serial = QStringLiteral("begin serial|Relay board not answering|Check that the board is plugged in.");
    // Urgency 1 is normal and an expiry of 0 means that it stays until dismissed, so an open
    // problem does not vanish from the screen by itself.
    const QString serialShown = QStringLiteral(
        "notify 0 -> 1: Relay board not answering / Check that the board is plugged in. [urgency 1, expire 0]");
    const QString serialEnd = QStringLiteral("end serial|Relay board answering again");
    // The good news replaces the problem under the same id, with low urgency and the desktop's own
    // expiry time. It has no text below the summary, hence the two blanks before the bracket.
    const QString serialSolved = QStringLiteral("notify 1 -> 1: Relay board answering again /  [urgency 0, expire -1]");

    QTest::newRow("a problem begins") << true << plain << QStringList{serial} << QStringList{serialShown};
    // While a problem is open, another begin with its key is dropped together with its new text,
    // so repeated reports do not pile up.
    QTest::newRow("the same key again, other text")
        << true << plain
        << QStringList{serial, QStringLiteral("wait"), QStringLiteral("begin serial|Serial port gone|Plug it in.")}
        << QStringList{serialShown};
    QTest::newRow("the same key again before the first is shown")
        << true << plain << QStringList{serial, QStringLiteral("begin serial|Serial port gone|Plug it in.")}
        << QStringList{serialShown};
    QTest::newRow("solved") << true << plain << QStringList{serial, QStringLiteral("wait"), serialEnd}
                            << QStringList{serialShown, serialSolved};
    // The later ends find nothing open and send nothing. The notifier still reports idle after
    // each, or the waits here would fail.
    QTest::newRow("solved again and again")
        << true << plain
        << QStringList{serial, QStringLiteral("wait"), serialEnd, QStringLiteral("wait"), serialEnd,
                       QStringLiteral("wait"), serialEnd}
        << QStringList{serialShown, serialSolved};
    // The end comes before the service has answered with an id. It has to be held back until then,
    // or it could not replace notification 1.
    QTest::newRow("solved before shown")
        << true << plain << QStringList{serial, serialEnd} << QStringList{serialShown, serialSolved};
    QTest::newRow("solved without a problem") << true << plain << QStringList{serialEnd} << QStringList();
    // The id is kept after the problem is solved, so the new occurrence takes the place of the
    // good news instead of adding a second notification.
    QTest::newRow("a problem again after solved")
        << true << plain
        << QStringList{serial, QStringLiteral("wait"), serialEnd, QStringLiteral("wait"),
                       QStringLiteral("begin serial|Relay board not answering|Check the cable.")}
        << QStringList{serialShown, serialSolved,
                       QStringLiteral("notify 1 -> 1: Relay board not answering / Check the cable. "
                                      "[urgency 1, expire 0]")};
    // Each key has its own state and its own id. The second begin of either key adds nothing, and
    // solving mail/store replaces 2 while 1 stays as it is until its own end.
    QTest::newRow("two keys")
        << true << plain
        << QStringList{serial, QStringLiteral("begin mail/store|Mail store unreachable|Check the IMAP server."),
                       QStringLiteral("wait"), QStringLiteral("begin mail/store|Mail store refuses|Other text."),
                       QStringLiteral("end mail/store|Mail store reachable again"), QStringLiteral("wait"),
                       serial, serialEnd}
        << QStringList{serialShown,
                       QStringLiteral("notify 0 -> 2: Mail store unreachable / Check the IMAP server. "
                                      "[urgency 1, expire 0]"),
                       QStringLiteral("notify 2 -> 2: Mail store reachable again /  [urgency 0, expire -1]"),
                       serialSolved};
    // Being switched off sends nothing, but idle is still reported, so callers waiting for it do
    // not hang.
    QTest::newRow("off") << false << plain << QStringList{serial, QStringLiteral("wait"), serialEnd}
                         << QStringList();
    // A desktop that reads markup could take the address in angle brackets for a tag, so the three
    // special characters are replaced. The next row shows that a plain desktop gets them
    // unchanged, or the replacements themselves would be visible.
    QTest::newRow("markup escaped where the body is read as markup")
        << true << QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}
        << QStringList{QStringLiteral("begin commands|Mail refused|Add <ops@example.org> & others to the senders.")}
        << QStringList{QStringLiteral("notify 0 -> 1: Mail refused / Add &lt;ops@example.org&gt; &amp; others to "
                                      "the senders. [urgency 1, expire 0]")};
    QTest::newRow("markup kept where the body is plain text")
        << true << plain
        << QStringList{QStringLiteral("begin commands|Mail refused|Add <ops@example.org> & others to the senders.")}
        << QStringList{QStringLiteral("notify 0 -> 1: Mail refused / Add <ops@example.org> & others to the "
                                      "senders. [urgency 1, expire 0]")};
}

void TestNotifier::transitions()
{
    QFETCH(bool, enabled);
    QFETCH(QStringList, capabilities);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);

    // Set before the notifier exists, so it cannot have asked for the capabilities of an earlier
    // state.
    m_service->capabilities = capabilities;
    run(makeNotifier(enabled), steps);
    QCOMPARE(m_service->calls, expected);
}

void TestNotifier::headlessPlatform_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("headless");
    QTest::newRow("offscreen") << QStringLiteral("offscreen") << true;
    QTest::newRow("minimal") << QStringLiteral("minimal") << true;
    QTest::newRow("xcb") << QStringLiteral("xcb") << false;
    QTest::newRow("wayland") << QStringLiteral("wayland") << false;
}

void TestNotifier::headlessPlatform()
{
    QFETCH(QString, platform);
    QFETCH(bool, headless);
    // The answer depends on the name alone, so platforms that are not running can be tested too.
    QCOMPARE(Notifier::isHeadlessPlatform(platform), headless);
}

// The tests run on the offscreen platform; the session bus is the test bus,
// where the fake service would see anything sent.
void TestNotifier::noDesktopOnThisPlatform()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(NotificationService::kService));
    Notifier notifier(true);
    run(notifier, {QStringLiteral("begin serial|Relay board not answering|Check the cable.")});
    QCOMPARE(m_service->calls, QStringList());
}

void TestNotifier::whyOff_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("bus"); // "desktop": the platform's choice; else a bus address
    QTest::addColumn<QString>("logged");
    QTest::newRow("off in the settings") << false << "desktop" << "^Desktop notifications off in the settings$";
    // The settings say nothing: it is the platform that has no desktop.
    QTest::newRow("no desktop") << true << "desktop"
                                << "^Desktop notifications off: no desktop to show them on \\(platform offscreen\\)$";
    // The reason given after the dash comes from the bus library and is left open; it only has to
    // be there.
    QTest::newRow("no session bus") << true << "unix:path=/nonexistent/bus"
                                    << "^Desktop notifications off: no session bus - .+";
}

void TestNotifier::whyOff()
{
    QFETCH(bool, enabled);
    QFETCH(QString, bus);
    QFETCH(QString, logged);
    // Announced before the notifier is built, because building it is all these cases do. If the
    // line never appears, the test fails.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(logged));
    if (bus == QLatin1String("desktop")) {
        Notifier notifier(enabled);
    } else {
        // Nothing listens at this address, so the connection passed in is not connected, and the
        // notifier has to notice that and say so.
        Notifier notifier(enabled, QDBusConnection::connectToBus(bus, QStringLiteral("no-bus")));
        QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
    }
}

void TestNotifier::serviceAppearsLater()
{
    QVERIFY(serviceBus().unregisterService(NotificationService::kService));
    Notifier &notifier = makeNotifier();
    run(notifier, {QStringLiteral("begin serial|Relay board not answering|Check the cable."),
                   QStringLiteral("begin mail/store|Mail store unreachable|Check the IMAP server."),
                   QStringLiteral("end mail/store|Mail store reachable again")});
    QCOMPARE(m_service->calls, QStringList());

    // The problem still open is shown once there is someone to show it.
    QVERIFY(serviceBus().registerService(NotificationService::kService));
    QTRY_COMPARE(m_service->calls.size(), 1);
    run(notifier, {QStringLiteral("begin mail/transport|Mail not sent|Check the SMTP server.")});
    QCOMPARE(m_service->calls,
             QStringList({QStringLiteral("notify 0 -> 1: Relay board not answering / Check the cable. "
                                         "[urgency 1, expire 0]"),
                          QStringLiteral("notify 0 -> 2: Mail not sent / Check the SMTP server. "
                                         "[urgency 1, expire 0]")}));
}

// A service that takes calls and never answers holds up nothing for longer
// than the call timeout.
void TestNotifier::silentService()
{
    m_service->silent = true;
    // Kept short because both unanswered calls have to run out before idle comes, and the spy's
    // wait gives up after five seconds.
    Notifier &notifier = makeNotifier(true, 200);
    run(notifier, {QStringLiteral("begin serial|Relay board not answering|Check the cable."),
                   QStringLiteral("begin mail/store|Mail store unreachable|Check the IMAP server.")});
    // Not known to be shown, so its end is not announced either.
    run(notifier, {QStringLiteral("end serial|Relay board answering again")});
    QCOMPARE(m_service->calls,
             QStringList({QStringLiteral("notify 0 -> (no answer): Relay board not answering / Check the cable."),
                          QStringLiteral("notify 0 -> (no answer): Mail store unreachable / Check the IMAP "
                                         "server.")}));
}

void TestNotifier::fromAnotherThread()
{
    Notifier &notifier = makeNotifier();
    // Created before the worker starts, so no signal can be missed.
    QSignalSpy idle(&notifier, &Notifier::idle);
    std::unique_ptr<QThread> worker(QThread::create([&notifier] {
        notifier.problemBegan(QStringLiteral("mail/store"), QStringLiteral("Mail store unreachable"),
                              QStringLiteral("Check the IMAP server."));
        notifier.problemBegan(QStringLiteral("mail/store"), QStringLiteral("Mail store refuses"),
                              QStringLiteral("Other text."));
        notifier.problemEnded(QStringLiteral("mail/store"), QStringLiteral("Mail store reachable again"));
    }));
    worker->start();
    // Blocks this thread, whose event loop stands still meanwhile. The worker's three calls must
    // return without waiting for the notifier's thread, or neither would get any further. The
    // worker uses the notifier by reference, so it has to be finished before the test ends.
    QVERIFY(worker->wait());
    // Only here does the event loop run again and the queued reports are worked off, in the order
    // in which they were made. The second begin is dropped as a repeat, which leaves two calls.
    QVERIFY(idle.wait());
    QCOMPARE(m_service->calls,
             QStringList({QStringLiteral("notify 0 -> 1: Mail store unreachable / Check the IMAP server. "
                                         "[urgency 1, expire 0]"),
                          QStringLiteral("notify 1 -> 1: Mail store reachable again /  [urgency 0, expire -1]")}));
}

void TestNotifier::withdraw_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("onItsWay"); // the call of the last step not yet answered at the stop
    QTest::addColumn<QStringList>("closed");
    const QString serial = QStringLiteral("begin serial|Relay board not answering|Check the cable.");
    const QString store = QStringLiteral("begin mail/store|Dovrask cannot read its mail|Check the IMAP server.");
    QTest::newRow("an open problem") << QStringList{serial} << QString() << QStringList{"close 1"};
    QTest::newRow("an open problem and a solved one")
        << QStringList{serial, store, QStringLiteral("wait"), QStringLiteral("end mail/store|Dovrask reads again")}
        << QString() << QStringList{"close 1", "close 2"};
    QTest::newRow("a problem on its way") << QStringList{serial} << "Notify" << QStringList{"close 1"};
    // Never shown, then: nothing to close.
    QTest::newRow("a problem while the service is asked what it shows")
        << QStringList{serial} << "GetCapabilities" << QStringList();
    QTest::newRow("nothing shown") << QStringList{QStringLiteral("end serial|Relay board answering")} << QString()
                                   << QStringList();
}

// What the panel showed goes with it, and nothing is shown after.
void TestNotifier::withdraw()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, onItsWay);
    QFETCH(QStringList, closed);
    // The withdrawal waits for the service, which answers from a process of
    // its own on the desktop: here from a thread of its own.
    ServiceThread thread(*m_service);
    const auto calls = [this] {
        QStringList seen;
        QMetaObject::invokeMethod(m_service.get(), [&] { seen = m_service->calls; }, Qt::BlockingQueuedConnection);
        return seen;
    };
    Notifier &notifier = makeNotifier();
    if (!onItsWay.isEmpty()) {
        QMetaObject::invokeMethod(m_service.get(), [&] { m_service->slowMethod = onItsWay; },
                                  Qt::BlockingQueuedConnection);
        notifier.problemBegan(QStringLiteral("serial"), QStringLiteral("Relay board not answering"),
                              QStringLiteral("Check the cable."));
        // The service has the call.
        if (onItsWay == QLatin1String("Notify"))
            QTRY_COMPARE(calls().size(), 1);
        else
            QTRY_COMPARE(m_service->capabilityCalls.load(), 1);
    } else {
        run(notifier, steps);
    }
    const qsizetype shown = calls().size();
    notifier.withdraw();
    QStringList closing = calls().mid(shown);
    closing.sort();
    QCOMPARE(closing, closed);

    run(notifier, {QStringLiteral("begin mail/transport|Mail not sent|Check the SMTP server.")});
    QCOMPARE(calls().size(), shown + closed.size());
}

// A service that takes calls and never answers holds a stop no longer than
// the call timeout.
void TestNotifier::withdrawFromASilentService()
{
    m_service->silent = true;
    Notifier &notifier = makeNotifier(true, 200);
    notifier.problemBegan(QStringLiteral("serial"), QStringLiteral("Relay board not answering"),
                          QStringLiteral("Check the cable."));
    QTRY_COMPARE(m_service->calls.size(), 1);
    QElapsedTimer stopping;
    stopping.start();
    notifier.withdraw();
    QCOMPARE_LT(stopping.elapsed(), 3000);
}

// The include after this line brings in the generated code for both classes here that carry
// Q_OBJECT; it is needed because they are declared in a source file and not in a header.
QTEST_MAIN(TestNotifier)
#include "tst_notifier.moc"
