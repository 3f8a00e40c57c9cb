// The panel driven from other processes over a private session bus, as a
// script, a timer or a second start from the menu drives it: the real
// program on the command line; the panel in this process (where the test
// sees its window) or in processes of its own; codes read off real
// pseudo-terminals.

#include "app/panelidentity.h"
#include "app/panelservice.h"
#include "app/port.h"
#include "mail/acknowledgmentsender.h"
#include "mail/message/messagefields.h"
#include "switching/devicetable.h"
#include "switching/lamp.h"
#include "switching/serialportlink.h"
#include "util/panel.h"
#include "util/privatebus.h"
#include "util/pty.h"
#include "util/quickmailsettings.h"
#include "util/servers.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include <unistd.h>

using namespace testutil;
using app::PanelIdentity;
using app::PanelLock;
using app::PanelServiceParts;

namespace {

// Also bounds the wait for a D-Bus reply in call() and for a line in PanelProcess::waitForLog(),
// so a panel that hangs fails its test instead of stalling the run.
constexpr int kProgramMs = 20000; // the longest any run of the program may take
// "A second start exits within a few seconds."
constexpr int kSecondStartMs = 5000;

// status stays -1 when the program crashed or ran over its time. The program's own exit codes in
// these tests are 0, 1 and 2, so -1 can match no expected one.
struct Result {
    int status = -1;
    QString out, err;
};

// A mail command as the operator sends it: the subject carries the command, the body is a plain
// "x". The random Message-ID keeps two mails with the same subject distinct messages.
QByteArray mailFrom(const QString &subject)
{
    return QStringLiteral("From: %1\r\nTo: panel@example.org\r\nSubject: %2\r\nMessage-ID: <%3@test>\r\n\r\nx\r\n")
        .arg(kOperatorAddress, subject)
        .arg(QRandomGenerator::global()->generate64())
        .toUtf8();
}

// Truncates first, so a shorter file written over a longer one keeps no old tail. A failed open or
// a short write gives false.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// What a user's machine holds for the panel: settings, a Maildir as the
// inbox, a stand-in sendmail that delivers into sent/, and the XDG folders.
class Home {
public:
    // The folders come first, because writeFile() creates no missing ones and the sendmail script
    // only moves files into folders that exist.
    Home()
    {
        for (const char *folder : {"config/dovrask", "data", "run", "other-run", "conf", "Maildir", "sent"})
            QDir().mkpath(path(QString::fromLatin1(folder)));
        // The runtime folders are for their owner alone: Qt warns on standard error about an
        // XDG_RUNTIME_DIR that is open to others, and many tests compare the program's standard
        // error word for word.
        for (const char *run : {"run", "other-run"})
            QFile::setPermissions(path(QString::fromLatin1(run)),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The script writes the message as sent/tmp<name> and then renames it into sent/new/, so a
        // reader of new/ finds whole messages only. The name starts with the time in nanoseconds,
        // which makes names sort by delivery. The X-RcptTo line keeps the fifth argument, where
        // statusIsMailedOncePerCall looks for the recipient. arg() fills numbered places only, so
        // the %s%N of date passes through unchanged.
        writeFile(sendmail(), QStringLiteral("#!/bin/sh\nf=$(date +%s%N).$$\n{ echo \"X-RcptTo: $5\"; cat; } > "
                                             "'%1/tmp'$f && mv '%1/tmp'$f '%1/new/'$f\n")
                                  .arg(path(QStringLiteral("sent/")))
                                  .toUtf8());
        // Needs the execute bit to be started as a transport. It is set after the script is
        // written, since the same call takes the write permission away.
        QFile::setPermissions(sendmail(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        for (const char *sub : {"sent/tmp", "sent/new", "sent/cur"})
            QDir().mkpath(path(QString::fromLatin1(sub)));
    }
    bool isValid() const { return m_dir.isValid(); }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString sendmail() const { return path(QStringLiteral("sendmail")); }
    QString maildir() const { return path(QStringLiteral("Maildir")); }
    QString sent() const { return path(QStringLiteral("sent")); }
    // The file a panel started without --config reads, given the XDG_CONFIG_HOME that
    // environment() sets. The path is absolute, so settings() takes it as it stands.
    QString usualSettings() const { return path(QStringLiteral("config/dovrask/dovrask.conf")); }

    // A settings file for a board on `port`; `file` relative to conf/ unless absolute.
    QString settings(const QString &file, const QString &port, bool recipient = true) const
    {
        const QString where = QDir::isAbsolutePath(file) ? file : path(QStringLiteral("conf/") + file);
        // The four values go in through one arg() call, which fills all places in a single pass: a
        // percent sign in a folder name is not taken for the place of a later value.
        writeFile(where, QStringLiteral("notifications=false\n[serial]\nport=%1\n[mail]\nstore=maildir://%2\n"
                                        "transport=sendmail://%3\naddress=panel@example.org\npoll_ms=200\n%4")
                             .arg(port, maildir(), sendmail(),
                                  recipient ? QStringLiteral("[acknowledgment]\nrecipient=%1\n").arg(kOperatorAddress)
                                            : QString())
                             .toUtf8());
        return where;
    }

    // The environment of every program the tests start. An empty busAddress stands for a machine
    // without a session bus. A runFolder other than the usual one gives a second start a different
    // runtime folder, as secondStartOpensNothing needs.
    QProcessEnvironment environment(const QString &busAddress, const QString &runFolder = QStringLiteral("run")) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Whatever desktop the tests run on must not leak in: a display or the user's own session
        // bus would let the program reach a panel outside the test.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            environment.remove(QString::fromLatin1(name));
        // Left unset, not set to an empty string, when there is no bus. With DISPLAY gone and a
        // runtime folder that holds no bus socket, the D-Bus library has no usual place left to
        // find one.
        if (!busAddress.isEmpty())
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(runFolder));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        environment.insert(QStringLiteral("HOME"), path(QString()));
        // The started panels therefore run without a display, which is why the tests with a
        // PanelProcess expect the answer that the window cannot be raised.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

    // The same for this process, where the panels of the test run.
    void enter(const QString &busAddress) const
    {
        // Must come before a test works out a PanelIdentity here. The runtime folder is the one
        // started programs get by default, so the lock that noPanelToTalkTo takes in this process
        // is the one the program meets.
        qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress.toUtf8());
        qputenv("XDG_RUNTIME_DIR", path(QStringLiteral("run")).toUtf8());
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", path(QStringLiteral("data")).toUtf8());
    }

    mail::MailSettings mailSettings() const
    {
        mail::MailSettings settings = quickMailSettings(path(QStringLiteral("outbox")), 15000);
        settings.store = QStringLiteral("maildir://") + maildir();
        settings.transport = QStringLiteral("sendmail://") + sendmail();
        return settings;
    }

private:
    // Removes the whole tree when the Home goes. Tests declare their Home before the panels that
    // use it, so that the panels end first and still find their folders.
    QTemporaryDir m_dir;
};

// The real program, run to its end while this process's event loop serves
// the panels the test runs here.
Result dovrask(const QStringList &arguments, const QProcessEnvironment &environment, int timeoutMs = kProgramMs)
{
    // Waits with an event loop, not with QProcess::waitForFinished() from the start: a LocalPanel
    // lives in this very thread, and a blocked thread could not answer the program's D-Bus call,
    // so both would wait until the time ran out.
    QProcess program;
    program.setProcessEnvironment(environment);
    // Set up before start(), so that even a program that ends at once is noticed.
    QSignalSpy finished(&program, &QProcess::finished);
    program.start(QStringLiteral(DOVRASK_PROGRAM), arguments);
    Result result;
    // A program that could not be started at all lands here too, since QProcess reports no finish
    // for it. The note goes in front of whatever it had written, and status stays -1.
    if (!finished.wait(timeoutMs)) {
        program.kill();
        program.waitForFinished();
        result.err = QStringLiteral("(did not finish within %1 ms) ").arg(timeoutMs);
    } else {
        // After a crash exitCode() means nothing, so it is read for a normal exit only.
        result.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }
    result.out = QString::fromLocal8Bit(program.readAllStandardOutput());
    result.err += QString::fromLocal8Bit(program.readAllStandardError());
    return result;
}

// The real program running as a panel, its log kept as it comes.
class PanelProcess {
public:
    // The log grows only while this process's event loop runs, because the lambda is called from
    // there. The connection is made before the start, so the first lines are not missed. Standard
    // output is not collected.
    PanelProcess(const QStringList &arguments, const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_log += QString::fromLocal8Bit(m_process.readAllStandardError()); });
        m_process.start(QStringLiteral(DOVRASK_PROGRAM), arguments);
    }
    // Asks the panel to end and gives it ten seconds before killing it. The waits happen here in
    // the body because output can still arrive during them, and the lambda then appends to m_log,
    // which is destroyed before m_process.
    ~PanelProcess()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished();
    }
    // Searches everything logged so far, so a line that came earlier counts at once. The wait also
    // ends when the panel exits, which makes a failed start show quickly. The second search then
    // decides the result, as the exit alone is no success.
    bool waitForLog(const QString &text, int timeoutMs = kProgramMs)
    {
        return QTest::qWaitFor([&] { return m_log.contains(text) || m_process.state() == QProcess::NotRunning; },
                               timeoutMs)
               && m_log.contains(text);
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }
    QString log() const { return m_log; }

private:
    QProcess m_process;
    QString m_log;
};

// One connection to the bus, let go when done.
struct BusConnection {
    // Each connection gets a name of its own, "test-1", "test-2" and so on: Qt keeps connections
    // by name, and a name in use would give back the existing connection instead of a new client
    // on the bus. name is declared before bus because bus is built from it.
    explicit BusConnection(const QString &address)
        : name(QStringLiteral("test-%1").arg(++count)), bus(QDBusConnection::connectToBus(address, name))
    {
    }
    // Qt closes the connection once the last QDBusConnection object for it is gone. Here that is
    // the bus member, destroyed right after this body.
    ~BusConnection() { QDBusConnection::disconnectFromBus(name); }
    static inline int count = 0;
    QString name;
    QDBusConnection bus;
};

// The defaults are a panel that mails its status and has a window to show. A test turns one off to
// get the matching refusal, whatever the settings file or the platform of this process says.
PanelServiceParts serviceParts(bool mailsStatus = true, bool canShowWindow = true)
{
    PanelServiceParts parts;
    parts.mailsStatus = mailsStatus;
    parts.canShowWindow = canShowWindow;
    return parts;
}

// The panel in this process on its own connection to the bus, owning its
// name and holding its lock as the program does, ticking every 200 ms.
struct LocalPanel {
    // Starts nothing yet: start() takes the lock and the name. configFile serves only to work out
    // the identity, so the mail settings may come from another Home than the file does, as
    // announcements() and refusedCalls() arrange it.
    LocalPanel(const QString &busAddress, const Home &home, const QString &configFile, const QString &portPath,
               PanelServiceParts parts = serviceParts())
        : connection(busAddress), link(portPath, nullptr, 200),
          panel(link, home.mailSettings(), app::PortTimings{0, 200, 45000}), port(*panel.port),
          identity(PanelIdentity::of(configFile)), lock(identity.lockFile),
          service(port, panel.client, link, withNames(parts, portPath))
    {
    }
    // Called while the members are still being built. It reads identity, which therefore has to be
    // declared before service.
    PanelServiceParts withNames(PanelServiceParts parts, const QString &portPath) const
    {
        parts.settingsFile = identity.settingsFile;
        parts.serialPort = portPath;
        return parts;
    }
    // The lock comes first, so a second panel on the same file gives up before it touches the bus
    // or shows a window. With onBus false the panel holds its lock but owns no name, which is the
    // "lock only" case. The name must be won before the object is published, and the closing
    // changed() lets the service take up the state after loading.
    bool start(bool onBus = true)
    {
        if (lock.take() != PanelLock::Outcome::Taken)
            return false;
        if (onBus && !(connection.bus.registerService(identity.busName) && service.publish(connection.bus)))
            return false;
        port.show();
        port.load();
        service.changed();
        return true;
    }
    // Devices count from 1 as in the window and on the command line, the array from 0: device(2)
    // is Check2. n must be 1 to 4.
    QPushButton *device(int n) const { return std::array{port.Check1, port.Check2, port.Check3, port.Check4}[n - 1]; }
    switching::Lamp *lamp(int n) const { return std::array{port.Shape1, port.Shape2, port.Shape3, port.Shape4}[n - 1]; }

    // The order of these members is the order they are built in: panel takes link, port refers
    // into panel, lock and service need identity. They are destroyed the other way round, so the
    // service goes while the window, the link and the bus connection it uses still exist.
    BusConnection connection;
    switching::SerialPortLink link;
    RealPanel panel;
    app::Port &port;
    PanelIdentity identity;
    PanelLock lock;
    app::PanelService service;
};

// What --status must print for the window as it stands.
QString statusOf(const LocalPanel &local)
{
    // Built from the widgets and not from the service's properties, so a service that lost touch
    // with its window shows up as a difference. The pid is this process's own, because the panel
    // runs here.
    QString text = QStringLiteral("panel     %1, pid %2, %3\n")
                       .arg(local.identity.busName)
                       .arg(QCoreApplication::applicationPid())
                       .arg(local.identity.settingsFile);
    // The state is padded to five characters so that the captions line up, as in "device2   on
    // Device2 On".
    for (int n = 1; n <= 4; ++n)
        text += QStringLiteral("device%1   %2%3\n")
                    .arg(n)
                    .arg(local.device(n)->isChecked() ? QStringLiteral("on   ") : QStringLiteral("off  "))
                    .arg(local.device(n)->text());
    // A switch's tooltip is empty while the port is open and otherwise holds the reason it is not.
    // The line thus reads "port      <path> open" or gives that reason in full.
    const QString tooltip = local.device(1)->toolTip();
    text += QStringLiteral("port      %1\n").arg(tooltip.isEmpty() ? local.service.serialPort() + QStringLiteral(" open")
                                                                   : tooltip);
    // A session id of 0 means that the mail client has no session.
    text += QStringLiteral("mail      %1\n")
                .arg(local.panel.client.sessionId() != 0 ? QStringLiteral("connected") : QStringLiteral("not connected"));
    return text;
}

// A call from another connection, waited for with the event loop running.
QDBusMessage call(QDBusConnection bus, const QString &service, const QString &method, const QVariantList &arguments = {},
                  const QString &interface = app::kPanelInterface)
{
    // The panel called here usually lives in the same thread, so a blocking call would keep it
    // from ever answering. The call goes out asynchronously, and a local event loop lets the panel
    // carry it out and reply.
    QDBusMessage message = QDBusMessage::createMethodCall(service, app::kPanelObjectPath, interface, method);
    message.setArguments(arguments);
    QDBusPendingCallWatcher watcher(bus.asyncCall(message, kProgramMs));
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // A call that is already finished, for instance because it failed at once, needs no loop.
    // Otherwise the timeout given to asyncCall() ends the wait with an error reply, so the loop
    // does not run forever.
    if (!watcher.isFinished())
        loop.exec();
    return watcher.reply();
}

// Records the panel's PropertiesChanged announcements as "Key=value, ..." in key order.
class Announcements : public QObject {
    Q_OBJECT
public:
    QStringList seen;

public Q_SLOTS:
    void changed(const QString &interface, const QVariantMap &changes, const QStringList &invalidated)
    {
        // QVariantMap keeps its keys sorted, so the text does not depend on the order of the
        // changes: Device2 and Caption2 changing together give "Caption2=Device2 On,
        // Device2=true".
        QStringList parts;
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            parts << it.key() + QLatin1Char('=') + it.value().toString();
        // An announcement for another interface, or one that names properties without their new
        // values, is marked "(odd) " and so matches no expected text. It is still counted and not
        // passed over.
        seen << (interface == app::kPanelInterface && invalidated.isEmpty() ? QString() : QStringLiteral("(odd) "))
                    + parts.join(QStringLiteral(", "));
    }
};

// Gives the text itself when it holds no line break, and an empty string for an empty text.
QString firstLine(const QString &text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
}

} // namespace

class tst_SessionBus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void switchFromTheCommandLine_data();
    void switchFromTheCommandLine();
    void quietEnoughForCron();
    void heldWhileThePortIsMissing_data();
    void heldWhileThePortIsMissing();
    void announcements_data();
    void announcements();
    void refusedCalls_data();
    void refusedCalls();
    void refusalOnTheCommandLine();
    void exitStatusByCause_data();
    void exitStatusByCause();
    void statusAsJson_data();
    void statusAsJson();
    void waitForADevice_data();
    void waitForADevice();
    void statusTakesTheStatusMailsWay_data();
    void statusTakesTheStatusMailsWay();
    void noPanelToTalkTo_data();
    void noPanelToTalkTo();
    void secondStartRaisesTheFirst_data();
    void secondStartRaisesTheFirst();
    void secondStartOpensNothing_data();
    void secondStartOpensNothing();
    void twoSettingsFilesTwoPanels();
    void checkLeavesThePanelsPort_data();
    void checkLeavesThePanelsPort();
    void busOnTheNetworkIsRefused();

private:
    PrivateBus m_bus;
    Home m_home;
    // Numbers the settings files, so that every row gets a new file and with it an identity no
    // earlier panel has used.
    int m_files = 0;
    QString nextFile() { return QStringLiteral("panel-%1.conf").arg(++m_files); }
    QProcessEnvironment environment() const { return m_home.environment(m_bus.address()); }
};

void tst_SessionBus::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.error()));
    QVERIFY(m_home.isValid());
    // Qt builds an application's own folders from these two names; without them it would use the
    // name of the test program.
    QCoreApplication::setOrganizationName(QStringLiteral("dovrask"));
    QCoreApplication::setApplicationName(QStringLiteral("dovrask"));
    m_home.enter(m_bus.address());
}

void tst_SessionBus::switchFromTheCommandLine_data()
{
    // One row is a series of program runs against one panel. statuses and errors hold one entry
    // for each step, codes what all steps together write to the board: a to d switch devices 1 to
    // 4 on, 1 to 4 switch them off.
    QTest::addColumn<QList<QStringList>>("steps");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QStringList>("errors"); // each step's standard error, its first line
    QTest::addColumn<QByteArray>("codes");
    QTest::addColumn<QString>("lamps"); // 1 for each lit one

    const QStringList quiet{""};
    QTest::newRow("--switch 2 on") << QList<QStringList>{{"--switch", "2", "on"}} << QList<int>{0} << quiet
                                   << QByteArray("b") << "0100";
    // The second call succeeds as well but writes nothing, because the device is already in the
    // state asked for.
    QTest::newRow("the same state twice: one code")
        << QList<QStringList>{{"--switch", "2", "on"}, {"--switch", "2", "on"}} << QList<int>{0, 0}
        << QStringList{"", ""} << QByteArray("b") << "0100";
    QTest::newRow("on, then off") << QList<QStringList>{{"--switch", "3", "on"}, {"--switch", "3", "off"}}
                                  << QList<int>{0, 0} << QStringList{"", ""} << QByteArray("c3") << "0000";
    QTest::newRow("--all on, --all off") << QList<QStringList>{{"--all", "on"}, {"--all", "off"}} << QList<int>{0, 0}
                                         << QStringList{"", ""} << QByteArray("abcd1234") << "0000";
    // Device 3 is on before the --all, so its c comes first and is not repeated: c, then a, b and
    // d.
    QTest::newRow("--all on writes only what changes")
        << QList<QStringList>{{"--switch", "3", "on"}, {"--all", "on"}} << QList<int>{0, 0} << QStringList{"", ""}
        << QByteArray("cabd") << "1111";
    // A wrong device number ends with status 2. The following step shows that the panel still
    // switches and that the refused step left no code.
    QTest::newRow("device 5: refused, and the panel goes on")
        << QList<QStringList>{{"--switch", "5", "on"}, {"--switch", "1", "on"}} << QList<int>{2, 0}
        << QStringList{"dovrask: --switch: there is no device 5: the devices are 1 to 4", ""} << QByteArray("a")
        << "1000";
    QTest::newRow("neither on nor off") << QList<QStringList>{{"--switch", "2", "maybe"}} << QList<int>{2}
                                        << QStringList{"dovrask: --switch 2: \"maybe\" is neither on nor off"}
                                        << QByteArray() << "0000";
}

// Each switching call writes its code once, through the switch a click
// uses: the lamp lights, the caption changes; --status prints the window.
void tst_SessionBus::switchFromTheCommandLine()
{
    QFETCH(QList<QStringList>, steps);
    QFETCH(QList<int>, statuses);
    QFETCH(QStringList, errors);
    QFETCH(QByteArray, codes);
    QFETCH(QString, lamps);

    Pty pty;
    QVERIFY(pty.isValid());
    // The file names the pseudo-terminal's slave side as the port; the test reads the codes from
    // the other side.
    const QString file = m_home.settings(nextFile(), pty.slavePath());
    LocalPanel local(m_bus.address(), m_home, file, pty.slavePath());
    QVERIFY(local.start());
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Result result = dovrask(QStringList{"--config", file} + steps[i], environment());
        QCOMPARE(result.status, statuses[i]);
        // Nothing else, not even a word from Qt's bus thread at exit.
        QCOMPARE(errors[i].isEmpty() ? result.err : firstLine(result.err), errors[i]);
        QCOMPARE(result.out, QString());
    }
    // The switch, its caption and its lamp are checked separately, since each could be left behind
    // by a call that changed only part of the window.
    for (int n = 1; n <= 4; ++n) {
        const bool on = lamps[n - 1] == QLatin1Char('1');
        QCOMPARE(local.device(n)->isChecked(), on);
        QCOMPARE(local.device(n)->text(),
                 QString::fromLatin1(on ? switching::kDevices[n - 1].onCaption : switching::kDevices[n - 1].offCaption));
        QCOMPARE(local.lamp(n)->color(), QColor(QRgb(on ? switching::kLampOn : switching::kLampOff)));
    }
    // A click of this process's own comes last: every code before it is one the calls wrote.
    local.port.Check4->click();
    // The click toggles, so its code depends on the state the steps left. After "cabd" device 4 is
    // on, the click turns it off, and the board must read "cabd4". A code too many from any step
    // would push this last one out of place.
    const QByteArray expected = codes + (local.port.Check4->isChecked() ? "d" : "4");
    QCOMPARE(pty.read(int(expected.size())), expected);

    // Asked after the click, so the printed status has to include a change that was made in the
    // window.
    const Result status = dovrask({"--config", file, "--status"}, environment());
    QCOMPARE(status.status, 0);
    QCOMPARE(status.err, QString());
    QCOMPARE(status.out, statusOf(local));
}

// cron mails whatever a job writes: a job that runs every minute must write
// nothing when all went well, and a second start its one line, however
// their exit falls with Qt's bus thread.
void tst_SessionBus::quietEnoughForCron()
{
    Home home;
    Pty pty;
    const QString file = home.settings(QStringLiteral("board.conf"), pty.slavePath());
    const QProcessEnvironment environment = home.environment(m_bus.address());
    PanelProcess panel({"--config", file}, environment);
    // The second starts are meaningful only once the panel has taken its lock and its name, so the
    // test waits for the line that says it has started.
    QVERIFY2(panel.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panel.log()));
    // The whole line with its line break, so a single extra word on standard error fails the
    // comparison.
    const QString secondLine = QStringLiteral("dovrask: Dovrask already runs on %1 as pid %2; its window cannot be "
                                              "raised: it runs without a display (QT_QPA_PLATFORM=offscreen, as the "
                                              "user service runs it), so there is no window to raise\n")
                                   .arg(PanelIdentity::of(file).settingsFile)
                                   .arg(panel.pid());
    // The race at exit is lost now and then (2 runs in 100 measured
    // without the fix): enough runs that one of them meets it.
    QByteArray codes;
    // Each of the 300 rounds makes a second start; every tenth also switches device 1 and asks for
    // the status. That makes 30 switching calls.
    for (int run = 0; run < 300; ++run) {
        const Result second = dovrask({"--config", file}, environment);
        QCOMPARE(second.status, 1);
        QCOMPARE(second.err, secondLine);
        if (run % 10 != 0)
            continue;
        // An even number of codes so far means that device 1 is off, so the calls alternate: a, 1,
        // a, 1. Each one changes something, and so each must write exactly one code.
        const bool on = codes.size() % 2 == 0;
        const Result switched = dovrask({"--config", file, "--switch", "1", on ? "on" : "off"}, environment);
        QCOMPARE(switched.status, 0);
        QCOMPARE(switched.err, QString());
        codes += on ? 'a' : '1';
        const Result status = dovrask({"--config", file, "--status"}, environment);
        QCOMPARE(status.status, 0);
        QCOMPARE(status.err, QString());
    }
    // All 30 codes are read at the end, in order, to show that the silent calls really were
    // carried out.
    QCOMPARE(pty.read(int(codes.size())), codes);
}

void tst_SessionBus::heldWhileThePortIsMissing_data()
{
    QTest::addColumn<bool>("thereAtStart");
    QTest::newRow("missing at start-up") << false;
    QTest::newRow("pulled out, then back") << true;
}

// A call while the port is missing takes the click's way: its code is held
// and written once when the port is back, in order with the others.
void tst_SessionBus::heldWhileThePortIsMissing()
{
    QFETCH(bool, thereAtStart);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ttyBoard"));
    // This board can be stopped and started again under the same path, which is what a plug pulled
    // out and put back looks like to the panel.
    SocatPty board(path, dir.filePath(QStringLiteral("line")));
    if (thereAtStart)
        QVERIFY(board.start());
    const QString file = m_home.settings(nextFile(), path);
    LocalPanel local(m_bus.address(), m_home, file, path);
    QVERIFY(local.start());
    // What the board has read before the port went away: "a" when it was there at the start,
    // otherwise nothing. It is the beginning of what the later checks expect.
    QByteArray before;
    if (thereAtStart) {
        QCOMPARE(dovrask({"--config", file, "--switch", "1", "on"}, environment()).status, 0);
        before = "a";
        // The code must have arrived before the board stops, or it could be lost with the line and
        // the later comparison would fail for the wrong reason.
        QVERIFY2(board.waitForOutput(before), board.output().constData());
        board.stop();
    }
    // The tooltip is where the window shows that the port is missing. Without this wait the next
    // call could still go to the old port, and nothing would be held.
    QTRY_VERIFY_WITH_TIMEOUT(!local.port.Check2->toolTip().isEmpty(), 10000);

    const Result result = dovrask({"--config", file, "--switch", "2", "on"}, environment());
    QCOMPARE(result.status, 0);
    QCOMPARE(result.err, QString());
    // The window shows the new state at once, although the code is still waiting in the link.
    QVERIFY(local.port.Check2->isChecked());
    QCOMPARE(local.port.Shape2->color(), QColor(QRgb(switching::kLampOn)));
    QCOMPARE(local.link.heldCodes(), QByteArray("b"));
    const Result status = dovrask({"--config", file, "--status"}, environment());
    QCOMPARE(status.out, statusOf(local));
    QVERIFY2(status.out.contains(QStringLiteral("port      serial port %1 ").arg(path)), qPrintable(status.out));

    // The port comes back without any further call, and the held b has to be written by itself.
    // Device 3 is switched only after that, so the board reads "bc", or "abc" when it had the a
    // before.
    QVERIFY(board.start());
    QVERIFY2(board.waitForOutput(before + "b"), board.output().constData());
    QCOMPARE(dovrask({"--config", file, "--switch", "3", "on"}, environment()).status, 0);
    QVERIFY2(board.waitForOutput(before + "bc"), board.output().constData());
    // The tooltip is cleared again once the port is open.
    QCOMPARE(local.port.Check2->toolTip(), QString());
}

void tst_SessionBus::announcements_data()
{
    // startUp and announced are written the way Announcements records them. PORT in startUp stands
    // for the path, which is known only when the row runs.
    QTest::addColumn<bool>("portThere");
    QTest::addColumn<QString>("startUp"); // what start-up announces
    QTest::addColumn<QStringList>("steps"); // "call ARGS", "mail SUBJECT" or "click SWITCH"
    QTest::addColumn<QStringList>("announced"); // after each step, empty for nothing

    // Start-up announces the captions and the mail connection but no Device entry, as all four
    // switches are still off.
    const QString startUp = QStringLiteral("Caption1=Device1 Off, Caption2=Device2 Off, Caption3=Device3 Off, "
                                           "Caption4=Device4 Off, MailConnected=true");
    const QString twoOn = QStringLiteral("Caption2=Device2 On, Device2=true");
    QTest::newRow("a call") << true << startUp << QStringList{"call --switch 2 on"} << QStringList{twoOn};
    // Switching on what is on, or off what is off, succeeds without an announcement, hence the two
    // empty entries.
    QTest::newRow("no change, no announcement")
        << true << startUp << QStringList{"call --switch 2 on", "call --switch 2 on", "call --switch 1 off"}
        << QStringList{twoOn, "", ""};
    // The four switches change within one call, so their eight properties have to come in a single
    // signal and not in four.
    QTest::newRow("all on: one announcement")
        << true << startUp << QStringList{"call --all on"}
        << QStringList{"Caption1=Device1 On, Caption2=Device2 On, Caption3=Device3 On, Caption4=Device4 On, "
                       "Device1=true, Device2=true, Device3=true, Device4=true"};
    QTest::newRow("a mail command") << true << startUp << QStringList{"mail device3 on"}
                                    << QStringList{"Caption3=Device3 On, Device3=true"};
    QTest::newRow("a click on the window") << true << startUp << QStringList{"click 1", "click 1"}
                                           << QStringList{"Caption1=Device1 On, Device1=true",
                                                          "Caption1=Device1 Off, Device1=false"};
    // PortProblem can be added at the end because it sorts after MailConnected. The click's way
    // stays open with the port missing: the device still turns on and is announced.
    QTest::newRow("the port missing")
        << false
        << startUp + ", PortProblem=serial port PORT not open: No such file or directory - plug the board in, or set "
                     "serial/port (ls -l /dev/serial/by-id/)"
        << QStringList{"call --switch 1 on"} << QStringList{"Caption1=Device1 On, Device1=true"};
}

// Every change is announced with PropertiesChanged, whoever made it, once.
void tst_SessionBus::announcements()
{
    QFETCH(bool, portThere);
    QFETCH(QString, startUp);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, announced);

    Home home; // a Maildir of its own, so that old mail commands nothing here
    Pty pty;
    // A path next to the pseudo-terminal that does not exist, so opening it fails with "No such
    // file or directory".
    const QString port = portThere ? pty.slavePath() : pty.slavePath() + QStringLiteral("-gone");
    const QString file = m_home.settings(nextFile(), port);
    LocalPanel local(m_bus.address(), home, file, port);
    BusConnection listener(m_bus.address());
    // The listener subscribes before start(), or the first announcement would be gone before it
    // listens. The empty service name accepts the signal from any sender; the object path narrows
    // it down.
    Announcements announcements;
    QVERIFY(listener.bus.connect(QString(), app::kPanelObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                 QStringLiteral("PropertiesChanged"), &announcements,
                                 SLOT(changed(QString, QVariantMap, QStringList))));
    QVERIFY(local.start());
    QStringList expected{QString(startUp).replace(QLatin1String("PORT"), port)};
    // Each step's announcement is awaited before the next step, so that
    // two steps' changes do not meet in one.
    QTRY_COMPARE_WITH_TIMEOUT(announcements.seen.size(), 1, 10000);
    // Each step is a verb and the rest: "mail device3 on" delivers a mail with the subject
    // "device3 on", and "click 1" presses the switch of device 1.
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QString verb = steps[i].section(QLatin1Char(' '), 0, 0);
        const QString rest = steps[i].section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("call")) {
            QCOMPARE(dovrask(QStringList{"--config", file} + rest.split(QLatin1Char(' ')), environment()).status, 0);
        } else if (verb == QLatin1String("mail")) {
            deliverToMaildir(home.maildir(), mailFrom(rest));
            // The window shows the subject of the mail it has taken in. Waiting for it makes sure
            // that the command was carried out before its announcement is looked for.
            QTRY_COMPARE_WITH_TIMEOUT(local.port.Text2->text(), rest, 10000);
        } else {
            local.device(rest.toInt())->click();
        }
        // For a step that should announce nothing there is nothing to wait for. An announcement
        // that came all the same would be found in the comparison at the end.
        if (!announced[i].isEmpty()) {
            expected << announced[i];
            QTRY_COMPARE_WITH_TIMEOUT(announcements.seen.size(), expected.size(), 10000);
        }
    }
    // Announced last, so that nothing announced before it is still on its way.
    local.port.Check4->click();
    expected << (local.port.Check4->isChecked() ? QStringLiteral("Caption4=Device4 On, Device4=true")
                                                : QStringLiteral("Caption4=Device4 Off, Device4=false"));
    QTRY_COMPARE_WITH_TIMEOUT(announcements.seen.size(), expected.size(), 10000);
    QCOMPARE(announcements.seen, expected);
}

void tst_SessionBus::refusedCalls_data()
{
    // setup names the state the window is put into before the call, empty for an ordinary one.
    // FILE in text stands for the settings file of the row.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("text");

    const QString invalid = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
    const QString closed = QStringLiteral("the panel's window is closed: it carries out nothing more");
    const QString asking = QStringLiteral("the window waits for an answer to \"Do you want to Exit\"");
    // The u suffix matters: an unsigned value goes over D-Bus as UINT32, a plain 5 would go as
    // INT32 and have a different signature.
    QTest::newRow("device 5") << "" << "SwitchDevice" << QVariantList{5u, true} << invalid
                              << "there is no device 5: the devices are 1 to 4";
    QTest::newRow("device 0") << "" << "SwitchDevice" << QVariantList{0u, false} << invalid
                              << "there is no device 0: the devices are 1 to 4";
    // This setup clears mailsStatus in the service's parts; the settings file of the row still
    // names a recipient.
    QTest::newRow("status without a recipient") << "no recipient" << "SendStatus" << QVariantList{}
                                                << app::kErrorNotMailed
                                                << "status is not mailed: set acknowledgment/recipient in FILE";
    QTest::newRow("window closed: a switch") << "closed" << "SwitchDevice" << QVariantList{2u, true}
                                             << app::kErrorWindowClosed << closed;
    QTest::newRow("window closed: all") << "closed" << "SwitchAll" << QVariantList{true} << app::kErrorWindowClosed
                                        << closed;
    QTest::newRow("window closed: status") << "closed" << "SendStatus" << QVariantList{} << app::kErrorWindowClosed
                                           << closed;
    // Raise gives a shorter reason than the switching calls, because a second start puts it into
    // its own sentence: "its window cannot be raised: its window is closed".
    QTest::newRow("window closed: raise") << "closed" << "Raise" << QVariantList{} << app::kErrorWindowClosed
                                          << "its window is closed";
    QTest::newRow("exit question open: a switch")
        << "asking" << "SwitchDevice" << QVariantList{2u, true} << app::kErrorBusy << asking;
    QTest::newRow("exit question open: all") << "asking" << "SwitchAll" << QVariantList{true} << app::kErrorBusy
                                             << asking;
    QTest::newRow("exit question open: status") << "asking" << "SendStatus" << QVariantList{} << app::kErrorBusy
                                                << asking;
    // Only the one switch is disabled, and the refusal names it by its device number.
    QTest::newRow("a disabled switch") << "switch disabled" << "SwitchDevice" << QVariantList{2u, true}
                                       << app::kErrorBusy << "the switch of device 2 is disabled";
    QTest::newRow("ALL ON disabled") << "all disabled" << "SwitchAll" << QVariantList{true} << app::kErrorBusy
                                     << "ALL ON is disabled";
    QTest::newRow("send toggle disabled") << "send disabled" << "SendStatus" << QVariantList{} << app::kErrorBusy
                                          << "the send toggle is disabled";
    QTest::newRow("no display: raise") << "no display" << "Raise" << QVariantList{} << app::kErrorNoDisplay
                                       << "it runs without a display (QT_QPA_PLATFORM=offscreen, as the user service "
                                          "runs it), so there is no window to raise";
}

// What a click could not do now, a call does not: it is refused with the
// reason, writes no code, mails nothing, and the panel takes the next call.
void tst_SessionBus::refusedCalls()
{
    QFETCH(QString, setup);
    QFETCH(QString, method);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, error);
    QFETCH(QString, text);

    Home home;
    Pty pty;
    const QString file = m_home.settings(nextFile(), pty.slavePath());
    // Two of the setups are properties of the service and have to be given when it is built. The
    // others change the window after start().
    LocalPanel local(m_bus.address(), home, file, pty.slavePath(),
                     serviceParts(setup != QLatin1String("no recipient"), setup != QLatin1String("no display")));
    QVERIFY(local.start());
    BusConnection caller(m_bus.address());
    if (setup == QLatin1String("closed"))
        QVERIFY(local.port.close());
    else if (setup == QLatin1String("switch disabled"))
        local.port.Check2->setEnabled(false);
    else if (setup == QLatin1String("all disabled"))
        local.port.Command1->setEnabled(false);
    else if (setup == QLatin1String("send disabled"))
        local.port.chksend->setEnabled(false);
    // Kept to show later that a refused SendStatus did not write a new status line into the
    // window.
    const QString status = local.port.Text5->text();

    // A message built this way has the type InvalidMessage until a reply is assigned, which the
    // wait below uses as its sign that the call has been made.
    QDBusMessage reply;
    if (setup == QLatin1String("asking")) {
        // The call is made while the question is open, then the question is answered.
        bool asked = false;
        // Command3 opens a modal question that runs an event loop of its own, and click() does not
        // return before it is answered. The inner timer is therefore set before the click and
        // fires inside that loop. It makes the call while the question is open and then presses
        // Cancel, so the panel stays open for the checks that follow.
        QTimer::singleShot(0, &local.port, [&] {
            QTimer::singleShot(0, &local.port, [&] {
                asked = QApplication::activeModalWidget() != nullptr;
                reply = call(caller.bus, local.identity.busName, method, arguments);
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                if (box)
                    box->button(QMessageBox::Cancel)->click();
            });
            local.port.Command3->click();
        });
        QTRY_VERIFY(reply.type() != QDBusMessage::InvalidMessage);
        // Without this a question that failed to appear could go unnoticed, and the call would
        // have met an ordinary window.
        QVERIFY(asked);
    } else {
        reply = call(caller.bus, local.identity.busName, method, arguments);
    }
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), error);
    QCOMPARE(reply.errorMessage(), QString(text).replace(QLatin1String("FILE"), local.identity.settingsFile));

    QCOMPARE(local.port.Text5->text(), status);
    // No part of the refused call may have taken hold: the send toggle and all four switches are
    // still off.
    QVERIFY(!local.port.chksend->isChecked());
    for (int n = 1; n <= 4; ++n)
        QVERIFY(!local.device(n)->isChecked());
    // The click's d must be the first code on the line. A code written by the refused call would
    // be read in its place.
    local.port.Check4->click();
    QCOMPARE(pty.read(1), QByteArray("d"));
    QVERIFY(maildirMessages(home.sent()).isEmpty());
    // Still there for the next call.
    const QDBusMessage next = call(caller.bus, local.identity.busName, QStringLiteral("Get"),
                                   {app::kPanelInterface, QStringLiteral("Device4")},
                                   QStringLiteral("org.freedesktop.DBus.Properties"));
    QCOMPARE(next.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(next.arguments().value(0).value<QDBusVariant>().variant(), QVariant(true));
}

void tst_SessionBus::refusalOnTheCommandLine()
{
    Pty pty;
    const QString file = m_home.settings(nextFile(), pty.slavePath());
    LocalPanel local(m_bus.address(), m_home, file, pty.slavePath());
    QVERIFY(local.start());
    QVERIFY(local.port.close());
    const Result result = dovrask({"--config", file, "--switch", "2", "on"}, environment());
    QCOMPARE(result.status, 3);
    QCOMPARE(result.err, QStringLiteral("dovrask: the panel on %1 refused: the panel's window is closed: it carries out "
                                        "nothing more\n")
                             .arg(local.identity.settingsFile));
    QVERIFY(!local.port.Check2->isChecked());
}

void tst_SessionBus::exitStatusByCause_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err"); // all of standard error, FILE for the settings file

    const QString closed = QStringLiteral("dovrask: the panel on FILE refused: the panel's window is closed: it carries "
                                          "out nothing more\n");
    const QString asking = QStringLiteral("dovrask: the panel on FILE refused: the window waits for an answer to \"Do "
                                          "you want to Exit\"\n");
    const QString help = QStringLiteral("Try dovrask --help for the options.\n");
    QTest::newRow("done: --switch") << "" << QStringList{"--switch", "1", "on"} << 0 << "";
    QTest::newRow("done: --wait, already so") << "" << QStringList{"--wait", "1", "off"} << 0 << "";
    QTest::newRow("no panel") << "no panel" << QStringList{"--switch", "1", "on"} << 1
                              << "dovrask: no panel runs on FILE (start it with: dovrask --config FILE)\n";
    QTest::newRow("bad usage: device 5") << "" << QStringList{"--switch", "5", "on"} << 2
                                         << "dovrask: --switch: there is no device 5: the devices are 1 to 4\n" + help;
    QTest::newRow("bad usage: an unknown option") << "" << QStringList{"--swich", "1", "on"} << 2
                                                  << "dovrask: Unknown option 'swich'.\n" + help;
    QTest::newRow("bad usage: --json alone") << "" << QStringList{"--json"} << 2
                                             << "dovrask: --json goes with --status\n" + help;
    QTest::newRow("bad usage: a timeout of no number") << "" << QStringList{"--wait", "1", "on", "--timeout", "soon"}
                                                       << 2
                                                       << "dovrask: --timeout: \"soon\" is not a number of seconds "
                                                          "from 0 to 604800\n"
                                                              + help;
    QTest::newRow("refused: window closed") << "closed" << QStringList{"--switch", "2", "on"} << 3 << closed;
    QTest::newRow("refused: window closed, --all") << "closed" << QStringList{"--all", "on"} << 3 << closed;
    QTest::newRow("refused: exit question open") << "asking" << QStringList{"--switch", "2", "on"} << 3 << asking;
    QTest::newRow("refused: exit question open, --all") << "asking" << QStringList{"--all", "off"} << 3 << asking;
    QTest::newRow("refused: switch disabled")
        << "switch disabled" << QStringList{"--switch", "2", "on"} << 3
        << "dovrask: the panel on FILE refused: the switch of device 2 is disabled\n";
    QTest::newRow("refused: ALL ON disabled") << "all disabled" << QStringList{"--all", "on"} << 3
                                              << "dovrask: the panel on FILE refused: ALL ON is disabled\n";
    QTest::newRow("--wait timed out") << "" << QStringList{"--wait", "1", "on", "--timeout", "0.3"} << 4
                                      << "dovrask: device 1 of the panel on FILE was not on within 0.3 s\n";
}

// A script tells by the exit status alone what happened; the one line on
// standard error (cron mails it) says why, never the whole help.
void tst_SessionBus::exitStatusByCause()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, err);

    Pty pty;
    const QString file = m_home.settings(nextFile(), pty.slavePath());
    LocalPanel local(m_bus.address(), m_home, file, pty.slavePath());
    if (setup != QLatin1String("no panel"))
        QVERIFY(local.start());
    if (setup == QLatin1String("closed"))
        QVERIFY(local.port.close());
    else if (setup == QLatin1String("switch disabled"))
        local.port.Check2->setEnabled(false);
    else if (setup == QLatin1String("all disabled"))
        local.port.Command1->setEnabled(false);

    Result result;
    if (setup == QLatin1String("asking")) {
        // The program runs while the question is open, then the question is answered.
        bool asked = false;
        QTimer::singleShot(0, &local.port, [&] {
            QTimer::singleShot(0, &local.port, [&] {
                asked = QApplication::activeModalWidget() != nullptr;
                result = dovrask(QStringList{"--config", file} + arguments, environment());
                if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                    box->button(QMessageBox::Cancel)->click();
            });
            local.port.Command3->click();
        });
        QTRY_VERIFY_WITH_TIMEOUT(result.status != -1 || !result.err.isEmpty(), kProgramMs);
        QVERIFY(asked);
    } else {
        result = dovrask(QStringList{"--config", file} + arguments, environment());
    }
    QCOMPARE(result.status, status);
    QCOMPARE(result.err, QString(err).replace(QLatin1String("FILE"), local.identity.settingsFile));
    QCOMPARE(result.out, QString());
    // What was refused was not done.
    if (status != 0)
        for (int n = 1; n <= 4; ++n)
            QVERIFY(!local.device(n)->isChecked());
}

void tst_SessionBus::statusAsJson_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("all off") << "";
    QTest::newRow("devices 2 and 4 on") << "on 2 4";
    QTest::newRow("the port missing") << "port missing";
    QTest::newRow("a mail problem") << "mail problem";
}

// --status --json: one JSON object, the devices, the port and the mail
// as the window and its bus properties have them.
void tst_SessionBus::statusAsJson()
{
    QFETCH(QString, setup);
    Pty pty;
    const QString port = setup == QLatin1String("port missing") ? pty.slavePath() + QStringLiteral("-gone")
                                                                 : pty.slavePath();
    const QString file = m_home.settings(nextFile(), port);
    LocalPanel local(m_bus.address(), m_home, file, port);
    app::MailProblemRelay relay;
    local.service.listenTo(relay);
    QVERIFY(local.start());
    if (setup.startsWith(QLatin1String("on ")))
        for (const QString &n : setup.mid(3).split(QLatin1Char(' ')))
            local.device(n.toInt())->click();
    const QString mailProblem = QStringLiteral("mail.example.org refused the login of panel: 535 no");
    if (setup == QLatin1String("mail problem")) {
        relay.report(mail::MailArea::Transport, mailProblem);
        QTRY_VERIFY(!local.service.mailProblem().isEmpty());
    }
    if (setup == QLatin1String("port missing"))
        QTRY_VERIFY_WITH_TIMEOUT(!local.port.Check1->toolTip().isEmpty(), 10000);

    const Result result = dovrask({"--config", file, "--status", "--json"}, environment());
    QCOMPARE(result.status, 0);
    QCOMPARE(result.err, QString());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(result.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + QLatin1Char('\n') + result.out));
    QVERIFY(document.isObject());
    const QJsonObject status = document.object();
    QCOMPARE(status.keys(), (QStringList{"devices", "mail", "panel", "port"}));

    const QJsonArray devices = status.value(QLatin1String("devices")).toArray();
    QCOMPARE(devices.size(), 4);
    for (int n = 1; n <= 4; ++n) {
        const QJsonObject device = devices[n - 1].toObject();
        QCOMPARE(device.keys(), (QStringList{"caption", "device", "on"}));
        QCOMPARE(device.value(QLatin1String("device")), QJsonValue(n));
        QCOMPARE(device.value(QLatin1String("on")), QJsonValue(local.device(n)->isChecked()));
        QCOMPARE(device.value(QLatin1String("caption")), QJsonValue(local.device(n)->text()));
    }
    QCOMPARE(devices[1].toObject().value(QLatin1String("on")).toBool(), setup == QLatin1String("on 2 4"));

    const QString tooltip = local.port.Check1->toolTip();
    QCOMPARE(tooltip.isEmpty(), setup != QLatin1String("port missing"));
    QCOMPARE(status.value(QLatin1String("port")).toObject(),
             (QJsonObject{{"name", port},
                          {"open", tooltip.isEmpty()},
                          {"problem", tooltip.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(tooltip)}}));
    const QString mailText = local.service.mailProblem();
    QCOMPARE(mailText.isEmpty(), setup != QLatin1String("mail problem"));
    QCOMPARE(status.value(QLatin1String("mail")).toObject(),
             (QJsonObject{{"connected", local.panel.client.sessionId() != 0},
                          {"problem", mailText.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(mailText)}}));
    QCOMPARE(status.value(QLatin1String("panel")).toObject(),
             (QJsonObject{{"busName", local.identity.busName},
                          {"pid", QCoreApplication::applicationPid()},
                          {"settingsFile", local.identity.settingsFile}}));
}

void tst_SessionBus::waitForADevice_data()
{
    QTest::addColumn<QStringList>("arguments"); // after --wait
    QTest::addColumn<QStringList>("steps");     // while it waits: "click N", "all off", "stop"
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err");
    QTest::newRow("on by a click") << QStringList{"2", "on"} << QStringList{"click 2"} << 0 << "";
    QTest::newRow("another device first, then this one")
        << QStringList{"2", "on"} << QStringList{"click 3", "click 1", "click 2"} << 0 << "";
    QTest::newRow("off by a click") << QStringList{"3", "off"} << QStringList{"click 3"} << 0 << "";
    QTest::newRow("off by ALL OFF, after another went on")
        << QStringList{"3", "off"} << QStringList{"click 1", "all off"} << 0 << "";
    QTest::newRow("within its timeout") << QStringList{"4", "on", "--timeout", "60"} << QStringList{"click 4"} << 0
                                        << "";
    QTest::newRow("other devices until the timeout")
        << QStringList{"4", "on", "--timeout", "3"} << QStringList{"click 1", "click 2"} << 4
        << "dovrask: device 4 of the panel on FILE was not on within 3 s\n";
    QTest::newRow("the panel stops") << QStringList{"1", "on"} << QStringList{"stop"} << 1
                                     << "dovrask: the panel stopped before device 1 of the panel on FILE was on\n";
}

// --wait returns once the panel announces the device in that state
// (whoever switched it), and waits through every other change.
void tst_SessionBus::waitForADevice()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, steps);
    QFETCH(int, status);
    QFETCH(QString, err);

    Pty pty;
    const QString file = m_home.settings(nextFile(), pty.slavePath());
    LocalPanel local(m_bus.address(), m_home, file, pty.slavePath());
    QVERIFY(local.start());
    if (arguments[1] == QLatin1String("off"))
        local.device(arguments[0].toInt())->click();

    QProcess waiting;
    waiting.setProcessEnvironment(environment());
    waiting.start(QStringLiteral(DOVRASK_PROGRAM), QStringList{"--config", file, "--wait"} + arguments);
    QVERIFY(waiting.waitForStarted());
    // Time to look at the device and listen; however long it takes, it
    // would have ended had it seen the device in that state.
    QTest::qWait(1500);
    for (const QString &step : steps) {
        QVERIFY2(waiting.state() == QProcess::Running, waiting.readAllStandardError().constData());
        if (step == QLatin1String("stop"))
            QVERIFY(local.connection.bus.unregisterService(local.identity.busName));
        else if (step == QLatin1String("all off"))
            local.port.Command2->click();
        else
            local.device(step.section(QLatin1Char(' '), 1).toInt())->click();
        // Each step announced on its own.
        QTest::qWait(100);
    }
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(QTest::qWaitFor([&] { return waiting.state() == QProcess::NotRunning; }, kProgramMs));
    qInfo() << "--wait ended" << elapsed.elapsed() << "ms after the last step";
    QCOMPARE(waiting.exitStatus(), QProcess::NormalExit);
    QCOMPARE(waiting.exitCode(), status);
    QCOMPARE(QString::fromLocal8Bit(waiting.readAllStandardError()),
             QString(err).replace(QLatin1String("FILE"), local.identity.settingsFile));
    QCOMPARE(waiting.readAllStandardOutput(), QByteArray());
}

void tst_SessionBus::statusTakesTheStatusMailsWay_data()
{
    QTest::addColumn<int>("calls");
    QTest::addColumn<bool>("toggleLeftOn"); // by the operator, before the first call
    QTest::newRow("one call") << 1 << false;
    QTest::newRow("three calls, a switch moved before each") << 3 << false;
    QTest::newRow("the send toggle left on by hand") << 2 << true;
}

// SendStatus does what a status mail does and ends as it ends: the send
// toggle on and off, an acknowledgment at each change (only the second
// where the toggle was left on), the fields empty, the toggle off; the
// status box and the reply show the line mailed, which the lamps show.
void tst_SessionBus::statusTakesTheStatusMailsWay()
{
    QFETCH(int, calls);
    QFETCH(bool, toggleLeftOn);
    Home home;
    Pty pty;
    const QString file = m_home.settings(nextFile(), pty.slavePath());
    LocalPanel local(m_bus.address(), home, file, pty.slavePath());
    QVERIFY(local.start());
    BusConnection caller(m_bus.address());
    QStringList expected; // the bodies' status lines, in order
    QByteArray codes;
    if (toggleLeftOn) {
        local.port.chksend->click();
        expected << QStringLiteral(": Device1 Off : Device2 Off : Device3 Off : Device4 Off");
    }
    for (int i = 1; i <= calls; ++i) {
        local.device(i)->click();
        codes += char('a' + i - 1);
        QString line;
        for (int n = 1; n <= 4; ++n) {
            const bool lit = local.lamp(n)->color() == QColor(QRgb(switching::kLampOn));
            line += QStringLiteral("%1Device%2 %3").arg(n == 1 ? ": " : " : ").arg(n).arg(lit ? "On" : "Off");
        }
        const QDBusMessage reply = call(caller.bus, local.identity.busName, QStringLiteral("SendStatus"));
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(reply.arguments().value(0).toString(), line);
        QCOMPARE(local.port.Text5->text(), line);
        QVERIFY(!local.port.chksend->isChecked());
        QCOMPARE(local.port.Text2->text(), QString());
        QCOMPARE(local.port.Text4->toPlainText(), QString());
        if (!(toggleLeftOn && i == 1))
            expected << line;
        expected << line;
    }
    // One more, by hand and with another line, marks the end: the outbox
    // delivers in order, so the calls' mail came before it.
    local.port.Check4->click();
    local.port.chksend->click();
    QCOMPARE(pty.read(int(codes.size()) + 1), codes + "d");
    const auto body = [](const QByteArray &message) { return mail::readMessageFields(message.toStdString()).body; };
    const QString last = local.port.Text5->text();
    QVERIFY(last.endsWith(QLatin1String("Device4 On")));
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QList<QByteArray> sent = maildirMessages(home.sent());
            return !sent.isEmpty() && body(sent.constLast()).endsWith(last);
        },
        kProgramMs));
    const QList<QByteArray> sent = maildirMessages(home.sent());
    QCOMPARE(sent.size(), expected.size() + 1);
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QVERIFY2(sent[i].contains("X-RcptTo: " + kOperatorAddress.toUtf8()), sent[i].constData());
        QCOMPARE(body(sent[i]), mail::AcknowledgmentSender::kBodyStart + expected[i]);
    }
}

void tst_SessionBus::noPanelToTalkTo_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("--status, no panel") << "" << QStringList{"--status"}
                                        << "dovrask: no panel runs on FILE (start it with: dovrask --config FILE)";
    QTest::newRow("--switch, no panel") << "" << QStringList{"--switch", "2", "on"}
                                        << "dovrask: no panel runs on FILE (start it with: dovrask --config FILE)";
    QTest::newRow("--all, no panel") << "" << QStringList{"--all", "off"}
                                     << "dovrask: no panel runs on FILE (start it with: dovrask --config FILE)";
    QTest::newRow("a panel not on the bus") << "lock only" << QStringList{"--status"}
                                            << "dovrask: the panel on FILE runs as pid PID but is not on this session "
                                               "bus";
    QTest::newRow("--wait, no panel") << "" << QStringList{"--wait", "2", "on"}
                                      << "dovrask: no panel runs on FILE (start it with: dovrask --config FILE)";
    QTest::newRow("--status --json, no panel")
        << "" << QStringList{"--status", "--json"}
        << "dovrask: no panel runs on FILE (start it with: dovrask --config FILE)";
    const QString setIt = QStringLiteral(": set DBUS_SESSION_BUS_ADDRESS to the bus of the session the panel runs in "
                                         "(unix:path=/run/user/UID/bus)");
    QTest::newRow("no session bus") << "no bus" << QStringList{"--status"}
                                    << "dovrask: no session bus is reachable: DBUS_SESSION_BUS_ADDRESS is not set and "
                                       "there is no RUN/bus"
                                           + setIt;
    // As cron runs a job where the user has no session: nothing from Qt about the runtime folder.
    QTest::newRow("cron, no session") << "cron" << QStringList{"--switch", "1", "on"}
                                      << "dovrask: no session bus is reachable: DBUS_SESSION_BUS_ADDRESS is not set "
                                         "and there is no /run/user/"
                                             + QString::number(::getuid()) + "/bus" + setIt;
    QTest::newRow("cron, a bus that is gone")
        << "gone" << QStringList{"--wait", "1", "on"}
        << "dovrask: no session bus is reachable at DBUS_SESSION_BUS_ADDRESS=unix:path=GONE (Failed to connect to "
           "socket GONE: No such file or directory): set it to the bus of the session the panel runs in";
}

void tst_SessionBus::noPanelToTalkTo()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const QString file = m_home.settings(nextFile(), QStringLiteral("/dev/null"));
    const PanelIdentity identity = PanelIdentity::of(file);
    PanelLock lock(identity.lockFile);
    if (setup == QLatin1String("lock only"))
        QCOMPARE(lock.take(), PanelLock::Outcome::Taken);
    const QString gone = m_home.path(QStringLiteral("gone-bus"));
    const QString userBus = QStringLiteral("/run/user/%1/bus").arg(::getuid());
    if (setup == QLatin1String("cron") && QFileInfo::exists(userBus))
        QSKIP(qPrintable(QStringLiteral("%1 is there: this machine's own session bus would answer").arg(userBus)));
    QProcessEnvironment environment = m_home.environment(
        setup == QLatin1String("") || setup == QLatin1String("lock only")
            ? m_bus.address()
            : (setup == QLatin1String("gone") ? QStringLiteral("unix:path=") + gone : QString()));
    if (setup == QLatin1String("cron") || setup == QLatin1String("gone"))
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    const Result result = dovrask(QStringList{"--config", file} + arguments, environment);
    QCOMPARE(result.status, 1);
    QCOMPARE(result.out, QString());
    error.replace(QLatin1String("FILE"), identity.settingsFile)
        .replace(QLatin1String("PID"), QString::number(QCoreApplication::applicationPid()))
        .replace(QLatin1String("RUN"), m_home.path(QStringLiteral("run")))
        .replace(QLatin1String("GONE"), gone);
    QVERIFY2(result.err.startsWith(error), qPrintable(result.err));
    QCOMPARE(result.err.count(QLatin1Char('\n')), 1);
}

void tst_SessionBus::secondStartRaisesTheFirst_data()
{
    // status is the exit code of the second start, and line the one line it prints, to standard
    // output for 0 and to standard error for 1.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line");
    const QString runs = QStringLiteral("dovrask: Dovrask already runs on FILE as pid PID");
    QTest::newRow("hidden") << "hidden" << 0 << runs + ": its window is raised";
    QTest::newRow("minimized") << "minimized" << 0 << runs + ": its window is raised";
    QTest::newRow("behind another window") << "" << 0 << runs + ": its window is raised";
    QTest::newRow("without a display") << "no display" << 1
                                       << runs + "; its window cannot be raised: it runs without a display "
                                                 "(QT_QPA_PLATFORM=offscreen, as the user service runs it), so there "
                                                 "is no window to raise";
    QTest::newRow("its window closed") << "closed" << 1 << runs + "; its window cannot be raised: its window is closed";
}

// A second start on the same settings asks the first to show its window
// and exits: 0 when it was shown, else 1 with one line naming the first.
void tst_SessionBus::secondStartRaisesTheFirst()
{
    QFETCH(QString, setup);
    QFETCH(int, status);
    QFETCH(QString, line);
    Pty pty;
    const QString file = m_home.settings(nextFile(), pty.slavePath());
    LocalPanel local(m_bus.address(), m_home, file, pty.slavePath(),
                     serviceParts(true, setup != QLatin1String("no display")));
    QVERIFY(local.start());
    // Another window takes the focus first. Otherwise the panel's window would be active already,
    // and raising it would change nothing that the test could see.
    QWidget other;
    other.show();
    other.activateWindow();
    QTRY_VERIFY(other.isActiveWindow());
    if (setup == QLatin1String("hidden"))
        local.port.hide();
    else if (setup == QLatin1String("minimized"))
        local.port.showMinimized();
    else if (setup == QLatin1String("closed"))
        QVERIFY(local.port.close());

    QElapsedTimer elapsed;
    elapsed.start();
    // The short limit is part of the test: a second start that takes longer is killed, and its
    // status of -1 fails the next line.
    const Result result = dovrask({"--config", file}, environment(), kSecondStartMs);
    QCOMPARE(result.status, status);
    line.replace(QLatin1String("FILE"), local.identity.settingsFile)
        .replace(QLatin1String("PID"), QString::number(QCoreApplication::applicationPid()));
    // The line must come on the one stream and the other must stay empty.
    QCOMPARE(status == 0 ? result.out : result.err, line + QLatin1Char('\n'));
    QCOMPARE(status == 0 ? result.err : result.out, QString());
    qInfo() << "second start answered in" << elapsed.elapsed() << "ms";
    if (status == 0) {
        QVERIFY(local.port.isVisible());
        QVERIFY(!local.port.isMinimized());
        // Activation comes through the event loop, so it is awaited, while visible and not
        // minimized must hold as soon as the program has exited.
        QTRY_VERIFY(local.port.isActiveWindow());
    } else {
        // A start that was refused must not take the focus from the window the user works in.
        QVERIFY(other.isActiveWindow());
    }
}

void tst_SessionBus::secondStartOpensNothing_data()
{
    // The rows vary how the second start can recognise the first: by the same file under another
    // name, by the lock alone, or by the bus name alone.
    QTest::addColumn<QString>("first");  // --config of the first panel; empty: the usual file
    QTest::addColumn<QString>("second"); // of the second start
    QTest::addColumn<bool>("bus");
    QTest::addColumn<QString>("secondRun"); // its runtime folder
    QTest::addColumn<QString>("reason");
    const QString headless = QStringLiteral("; its window cannot be raised: it runs without a display "
                                            "(QT_QPA_PLATFORM=offscreen, as the user service runs it), so there is no "
                                            "window to raise");
    QTest::newRow("the same file") << "board.conf" << "board.conf" << true << "run" << headless;
    // The link leads to board.conf, so both starts have to arrive at one identity although the
    // given paths differ.
    QTest::newRow("the same file through a link") << "board.conf" << "link.conf" << true << "run" << headless;
    QTest::newRow("the usual file, then named") << "" << "USUAL" << true << "run" << headless;
    // Without a bus the lock still shows that a panel runs and under which pid, but there is no
    // way to ask about its window.
    QTest::newRow("no session bus: the lock alone")
        << "board.conf" << "board.conf" << false << "run" << "; there is no session bus to ask it to show its window";
    // The second start looks in another runtime folder, so only the name on the shared bus can
    // tell it of the first.
    QTest::newRow("another runtime folder: the bus name alone")
        << "board.conf" << "board.conf" << true << "other-run" << headless;
}

// The user service runs and the panel is started again from the menu: the
// second start walks no mail, opens no port, and is gone within seconds.
void tst_SessionBus::secondStartOpensNothing()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, bus);
    QFETCH(QString, secondRun);
    QFETCH(QString, reason);

    Home home;
    Pty pty;
    QVERIFY(pty.isValid());
    const QString board = home.settings(first.isEmpty() ? home.usualSettings() : first, pty.slavePath());
    // Made for every row, though one row alone starts through it. It points to the file the first
    // panel was started on.
    QVERIFY(QFile::link(board, home.path(QStringLiteral("conf/link.conf"))));
    const QString busAddress = bus ? m_bus.address() : QString();
    PanelProcess panel(first.isEmpty() ? QStringList() : QStringList{"--config", board}, home.environment(busAddress));
    QVERIFY2(panel.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panel.log()));
    // Both messages must have arrived before the second start. The count of two is then the mark
    // for the end of the test: a second start that walked the mail could answer the same command
    // again.
    deliverToMaildir(home.maildir(), mailFrom(QStringLiteral("status")));
    QCOMPARE(waitForMaildirMessages(home.sent(), 2).size(), 2);

    const QString secondFile = second == QLatin1String("USUAL") ? home.usualSettings()
                                                                 : home.path(QStringLiteral("conf/") + second);
    QElapsedTimer elapsed;
    elapsed.start();
    const Result result = dovrask({"--config", secondFile}, home.environment(busAddress, secondRun), kSecondStartMs);
    qInfo() << "second start exited in" << elapsed.elapsed() << "ms";
    QCOMPARE(result.status, 1);
    QCOMPARE(result.out, QString());
    // The line names the file behind the link, whatever path the second start was given, and the
    // pid of the first panel and not its own.
    QCOMPARE(result.err, QStringLiteral("dovrask: Dovrask already runs on %1 as pid %2%3\n")
                             .arg(QFileInfo(board).canonicalFilePath())
                             .arg(panel.pid())
                             .arg(reason));

    // The first goes on alone: its next command is the next code, and no
    // second acknowledgment of the status came.
    deliverToMaildir(home.maildir(), mailFrom(QStringLiteral("device3 on")));
    // The first code on the line must be the c of this command, so neither panel wrote anything to
    // the board before it.
    QCOMPARE(pty.read(1, 10000), QByteArray("c"));
    QCOMPARE(maildirMessages(home.sent()).size(), 2);
    QVERIFY(panel.isRunning());
    QCOMPARE(panel.log().count(QStringLiteral("dovrask.app: started")), 1);
}

// Two settings files, two boards: each panel owns its own name and
// switches its own line only.
void tst_SessionBus::twoSettingsFilesTwoPanels()
{
    Home home;
    Pty ptyA, ptyB;
    const QString fileA = home.settings(QStringLiteral("kitchen.conf"), ptyA.slavePath());
    const QString fileB = home.settings(QStringLiteral("garage.conf"), ptyB.slavePath());
    // Both panels share one Home with its runtime folder and one bus, so the settings file alone
    // keeps their locks and names apart. They share the Maildir too, and the test therefore
    // switches by calls and sends no mail.
    PanelProcess panelA({"--config", fileA}, home.environment(m_bus.address()));
    PanelProcess panelB({"--config", fileB}, home.environment(m_bus.address()));
    QVERIFY2(panelA.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panelA.log()));
    QVERIFY2(panelB.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panelB.log()));

    BusConnection watcher(m_bus.address());
    const PanelIdentity a = PanelIdentity::of(fileA), b = PanelIdentity::of(fileB);
    QVERIFY(a.busName != b.busName);
    // The bus itself says which process owns a name, which ties each name to the right panel
    // without relying on what the panels report.
    QCOMPARE(qint64(watcher.bus.interface()->servicePid(a.busName).value()), panelA.pid());
    QCOMPARE(qint64(watcher.bus.interface()->servicePid(b.busName).value()), panelB.pid());
    QVERIFY2(panelA.log().contains(QStringLiteral("on the session bus as ") + a.busName), qPrintable(panelA.log()));

    const QProcessEnvironment environment = home.environment(m_bus.address());
    // The calls alternate between the panels and use different devices, so a call that went astray
    // would show on the wrong line: the first board must read "ab", the second "dc".
    QCOMPARE(dovrask({"--config", fileA, "--switch", "1", "on"}, environment).status, 0);
    QCOMPARE(dovrask({"--config", fileB, "--switch", "4", "on"}, environment).status, 0);
    QCOMPARE(dovrask({"--config", fileA, "--switch", "2", "on"}, environment).status, 0);
    QCOMPARE(dovrask({"--config", fileB, "--switch", "3", "on"}, environment).status, 0);
    QCOMPARE(ptyA.read(2), QByteArray("ab"));
    QCOMPARE(ptyB.read(2), QByteArray("dc"));

    const Result statusA = dovrask({"--config", fileA, "--status"}, environment);
    const Result statusB = dovrask({"--config", fileB, "--status"}, environment);
    // Each panel reports its own two devices as on and the other panel's as off.
    QVERIFY2(statusA.out.contains(QStringLiteral("device1   on   Device1 On\ndevice2   on   Device2 On\n"
                                                 "device3   off  Device3 Off\ndevice4   off  Device4 Off\n")),
             qPrintable(statusA.out));
    QVERIFY2(statusB.out.contains(QStringLiteral("device1   off  Device1 Off\ndevice2   off  Device2 Off\n"
                                                 "device3   on   Device3 On\ndevice4   on   Device4 On\n")),
             qPrintable(statusB.out));
    QVERIFY2(statusA.out.startsWith(
                 QStringLiteral("panel     %1, pid %2, %3\n").arg(a.busName).arg(panelA.pid()).arg(a.settingsFile)),
             qPrintable(statusA.out));
}

void tst_SessionBus::checkLeavesThePanelsPort_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("line");
    // The start of the line is common to the three rows; before it stands the result, padded to
    // nine characters. PID and PORT are filled in when the row runs.
    const QString panel = QStringLiteral("serial/port                not opened: the panel running on these settings "
                                         "(pid PID) ");
    QTest::newRow("the panel holds the port open") << "" << "ok       " + panel + "holds PORT open";
    QTest::newRow("the panel's port is missing")
        << "missing" << "PROBLEM  " + panel + "reports serial port PORT not open: No such file or directory - plug "
                                              "the board in, or set serial/port (ls -l /dev/serial/by-id/)";
    QTest::newRow("the panel not on the bus") << "lock only" << "skipped  " + panel + "may hold PORT";
}

// --check beside a running panel: the mail is checked, the port is left to
// the panel, and the line says so.
void tst_SessionBus::checkLeavesThePanelsPort()
{
    QFETCH(QString, setup);
    QFETCH(QString, line);
    Pty pty;
    const QString port = setup == QLatin1String("missing") ? pty.slavePath() + QStringLiteral("-gone") : pty.slavePath();
    const QString file = m_home.settings(nextFile(), port);
    LocalPanel local(m_bus.address(), m_home, file, port);
    // For "lock only" the panel takes its lock but stays off the bus, so the check knows that it
    // runs and cannot ask it about the port.
    QVERIFY(local.start(setup != QLatin1String("lock only")));
    const Result result = dovrask({"--config", file, "--check"}, environment());
    line.replace(QLatin1String("PID"), QString::number(QCoreApplication::applicationPid()))
        .replace(QLatin1String("PORT"), port);
    // Compared as a complete line among the others, so extra words at its end would fail.
    QVERIFY2(result.out.split(QLatin1Char('\n')).contains(line), qPrintable(result.out));
    QVERIFY2(result.out.contains(QStringLiteral("ok       mail/store ")), qPrintable(result.out));
    // The panel's port stayed its own: its next code arrives.
    if (setup != QLatin1String("missing")) {
        local.port.Check1->click();
        QCOMPARE(pty.read(1), QByteArray("a"));
        QCOMPARE(local.port.Check1->toolTip(), QString());
    }
}

// A session bus that others can reach over the network is not used to take
// calls: the panel runs, owns no name there, and says why.
void tst_SessionBus::busOnTheNetworkIsRefused()
{
    // A bus reached over TCP in place of the usual private one, and given to this test's programs
    // only.
    PrivateBus tcp(PrivateBus::Transport::Tcp);
    QVERIFY2(tcp.start(), qPrintable(tcp.error()));
    QVERIFY(tcp.address().startsWith(QLatin1String("tcp:")));
    Home home;
    Pty pty;
    const QString file = home.settings(QStringLiteral("board.conf"), pty.slavePath());
    PanelProcess panel({"--config", file}, home.environment(tcp.address()));
    QVERIFY2(panel.waitForLog(QStringLiteral("dovrask.app: started")), qPrintable(panel.log()));
    QVERIFY2(panel.log().contains(QStringLiteral("dovrask.app: the session bus at %1 is not this machine's alone: the "
                                                 "panel takes no calls on it")
                                      .arg(tcp.address())),
             qPrintable(panel.log()));
    // The test's own connection works, so a missing name below means that the panel did not ask
    // for it, not that the bus was out of reach.
    BusConnection onTcp(tcp.address());
    QVERIFY(onTcp.bus.isConnected());
    QVERIFY(!onTcp.bus.interface()->isServiceRegistered(PanelIdentity::of(file).busName));
    // With no name on the bus the command line cannot reach the panel and ends with 1, though both
    // were given the same address.
    const Result result = dovrask({"--config", file, "--switch", "1", "on"}, home.environment(tcp.address()));
    QCOMPARE(result.status, 1);
    // Mail still commands it.
    deliverToMaildir(home.maildir(), mailFrom(QStringLiteral("device2 on")));
    // The first code is the b of the mail. An a before it would mean that the refused command had
    // reached the board after all.
    QCOMPARE(pty.read(1, 10000), QByteArray("b"));
}

// Makes a QApplication, which the windows of the panels in this process need. The moc file is
// included because the classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(tst_SessionBus)
#include "tst_sessionbus.moc"
