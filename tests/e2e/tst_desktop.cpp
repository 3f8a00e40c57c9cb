// The real program on a desktop of the test's own: an X server (Xvfb), a
// private session bus, the accessibility bus with its registry, as a
// screen reader finds them, and a stand-in notification service. The
// window is read as a screen reader reads it, over the accessibility bus.

#include "util/notificationservice.h"
#include "util/privatebus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QHash>
#include <QRect>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using testutil::NotificationService;

namespace {

constexpr int kWaitMs = 20000;
const QString kLauncher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");

struct Node {
    QString service;
    QString path;
    QString role;
    QString name;
    int depth = 0; // 0: the application, 1: its window, 2: the window's controls
};

QDBusMessage call(const QDBusConnection &bus, const QString &service, const QString &path, const QString &interface,
                  const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, 5000);
}

// An AT-SPI object reference list: a(so).
QList<std::pair<QString, QString>> references(const QDBusMessage &reply)
{
    QList<std::pair<QString, QString>> found;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return found;
    const QDBusArgument argument = reply.arguments().constFirst().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString service;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> service >> path;
        argument.endStructure();
        found.append({service, path.path()});
    }
    argument.endArray();
    return found;
}

QString nameOf(const QDBusConnection &bus, const QString &service, const QString &path)
{
    const QDBusMessage reply = call(bus, service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"), {kAccessible, QStringLiteral("Name")});
    return reply.arguments().isEmpty() ? QString()
                                       : reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
}

// The object and every object under it, as a screen reader walks them.
void walk(const QDBusConnection &bus, const QString &service, const QString &path, QList<Node> &nodes, int depth = 0)
{
    const QDBusMessage role = call(bus, service, path, kAccessible, QStringLiteral("GetRoleName"));
    nodes.append({service, path, role.arguments().value(0).toString(), nameOf(bus, service, path), depth});
    for (const auto &[childService, childPath] :
         references(call(bus, service, path, kAccessible, QStringLiteral("GetChildren"))))
        walk(bus, childService, childPath, nodes, depth + 1);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

} // namespace

class tst_Desktop : public QObject {
    Q_OBJECT
public Q_SLOTS:
    // What the panel tells a screen reader of a change, "PATH DETAIL" (the
    // reader then asks for the new value, as Qt's bridge sends none).
    void objectChanged(const QDBusMessage &message)
    {
        m_told << message.path() + QLatin1Char(' ') + message.arguments().value(0).toString();
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void screenReaderReadsTheWindow();
    void secondBoardsWindowIsToldApart();
    void notificationsGoWithThePanel();

private:
    QProcessEnvironment panelEnvironment() const;
    // Starts a panel; empty `config`: the usual settings file.
    QProcess *startPanel(const QString &config = QString());
    // The panel's application object on the accessibility bus, once it is there.
    QString applicationOf(const QProcess &panel);
    QList<Node> windowOf(const QProcess &panel);

    QTemporaryDir m_home;
    QProcess m_x;
    QString m_display;
    testutil::PrivateBus m_session;
    QProcess m_launcher;
    QDBusConnection m_sessionBus{QString()};
    QDBusConnection m_a11yBus{QString()};
    std::unique_ptr<NotificationService> m_notifications;
    std::vector<std::unique_ptr<QProcess>> m_panels;
    QStringList m_told;
};

void tst_Desktop::initTestCase()
{
    QVERIFY(m_home.isValid());
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("no Xvfb (Debian package xvfb)");
    if (!QFileInfo(kLauncher).isExecutable())
        QSKIP("no accessibility bus launcher (Debian package at-spi2-core)");
    for (const char *folder : {"config/dovrask", "run", "Maildir/cur", "Maildir/new", "Maildir/tmp"})
        QVERIFY(QDir().mkpath(m_home.filePath(QString::fromLatin1(folder))));
    QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // A relay board that is not there: its notification comes at start.
    for (const char *file : {"config/dovrask/dovrask.conf", "board2.conf"})
        QVERIFY(writeFile(m_home.filePath(QString::fromLatin1(file)),
                          QStringLiteral("[serial]\nport=%1\n[mail]\nstore=maildir://%2\ntransport=sendmail:///bin/true\n")
                              .arg(m_home.filePath(QStringLiteral("no-board")), m_home.filePath(QStringLiteral("Maildir")))
                              .toUtf8()));

    m_x.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                       QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                       QStringLiteral("1280x1024x24")});
    QVERIFY2(m_x.waitForStarted(), "Xvfb did not start");
    QTRY_VERIFY_WITH_TIMEOUT(m_x.canReadLine() || m_x.state() != QProcess::Running, kWaitMs);
    m_display = QStringLiteral(":") + QString::fromLatin1(m_x.readLine()).trimmed();
    QVERIFY2(m_display.size() > 1, qPrintable(m_x.readAllStandardError()));

    QVERIFY2(m_session.start(), qPrintable(m_session.error()));
    m_sessionBus = QDBusConnection::connectToBus(m_session.address(), QStringLiteral("session"));
    QVERIFY(m_sessionBus.isConnected());
    m_notifications = std::make_unique<NotificationService>();
    QVERIFY(m_sessionBus.registerObject(NotificationService::kPath, m_notifications.get(),
                                        QDBusConnection::ExportScriptableSlots));
    QVERIFY(m_sessionBus.registerService(NotificationService::kService));

    // The accessibility bus and its registry, as a desktop session starts them.
    QProcessEnvironment environment = panelEnvironment();
    m_launcher.setProcessEnvironment(environment);
    m_launcher.start(kLauncher, {QStringLiteral("--launch-immediately")});
    QVERIFY(m_launcher.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_sessionBus.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")), kWaitMs);
    const QDBusMessage address = call(m_sessionBus, QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                      QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    QVERIFY2(address.type() == QDBusMessage::ReplyMessage, qPrintable(address.errorMessage()));
    m_a11yBus = QDBusConnection::connectToBus(address.arguments().constFirst().toString(), QStringLiteral("a11y"));
    QVERIFY(m_a11yBus.isConnected());
    // The bus starts the registry on the first call to it.
    const QDBusMessage registry = call(m_a11yBus, QStringLiteral("org.a11y.atspi.Registry"),
                                       QStringLiteral("/org/a11y/atspi/accessible/root"), kAccessible,
                                       QStringLiteral("GetChildren"));
    QVERIFY2(registry.type() == QDBusMessage::ReplyMessage, qPrintable(registry.errorMessage()));
    // What a screen reader does as it starts: tells toolkits to take part.
    const QDBusMessage enabled =
        call(m_sessionBus, QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
             QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
             {QStringLiteral("org.a11y.Status"), QStringLiteral("ScreenReaderEnabled"),
              QVariant::fromValue(QDBusVariant(true))});
    QVERIFY2(enabled.type() == QDBusMessage::ReplyMessage, qPrintable(enabled.errorMessage()));
    // And listens to what changes, as it registers with the registry.
    const QDBusMessage listening = call(m_a11yBus, QStringLiteral("org.a11y.atspi.Registry"),
                                        QStringLiteral("/org/a11y/atspi/registry"),
                                        QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"),
                                        {QStringLiteral("object:"), QStringList(), QString()});
    QVERIFY2(listening.type() == QDBusMessage::ReplyMessage, qPrintable(listening.errorMessage()));
    QVERIFY(m_a11yBus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
                              QStringLiteral("PropertyChange"), this, SLOT(objectChanged(QDBusMessage))));
}

void tst_Desktop::cleanupTestCase()
{
    m_panels.clear();
    QDBusConnection::disconnectFromBus(QStringLiteral("a11y"));
    QDBusConnection::disconnectFromBus(QStringLiteral("session"));
    for (QProcess *process : {&m_launcher, &m_x}) {
        process->terminate();
        if (!process->waitForFinished(5000))
            process->kill();
        process->waitForFinished();
    }
}

void tst_Desktop::init()
{
    if (m_notifications)
        m_notifications->calls.clear();
    m_told.clear();
}

void tst_Desktop::cleanup()
{
    for (const auto &panel : m_panels) {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "The panel's log:\n" + QString::fromLocal8Bit(panel->readAllStandardError());
        panel->terminate();
        if (!QTest::qWaitFor([&] { return panel->state() == QProcess::NotRunning; }, kWaitMs))
            panel->kill();
        panel->waitForFinished();
    }
    m_panels.clear();
}

QProcessEnvironment tst_Desktop::panelEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    environment.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_session.address());
    environment.insert(QStringLiteral("HOME"), m_home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    return environment;
}

QProcess *tst_Desktop::startPanel(const QString &config)
{
    auto panel = std::make_unique<QProcess>();
    panel->setProcessEnvironment(panelEnvironment());
    panel->start(QStringLiteral(DOVRASK_PROGRAM),
                 config.isEmpty() ? QStringList() : QStringList{QStringLiteral("--config"), config});
    panel->waitForStarted();
    m_panels.push_back(std::move(panel));
    return m_panels.back().get();
}

QString tst_Desktop::applicationOf(const QProcess &panel)
{
    QString found;
    (void)QTest::qWaitFor(
        [&] {
            const auto applications =
                references(call(m_a11yBus, QStringLiteral("org.a11y.atspi.Registry"),
                                QStringLiteral("/org/a11y/atspi/accessible/root"), kAccessible,
                                QStringLiteral("GetChildren")));
            for (const auto &[service, path] : applications)
                if (m_a11yBus.interface()->servicePid(service).value() == uint(panel.processId()))
                    found = service;
            return !found.isEmpty() || panel.state() != QProcess::Running;
        },
        kWaitMs);
    return found;
}

QList<Node> tst_Desktop::windowOf(const QProcess &panel)
{
    const QString application = applicationOf(panel);
    QList<Node> nodes;
    if (application.isEmpty())
        return nodes;
    // Its start-up done: the switches carry their captions.
    (void)QTest::qWaitFor(
        [&] {
            nodes.clear();
            walk(m_a11yBus, application, QStringLiteral("/org/a11y/atspi/accessible/root"), nodes);
            return std::any_of(nodes.cbegin(), nodes.cend(),
                               [](const Node &node) { return node.name == QLatin1String("Device4 Off"); });
        },
        kWaitMs);
    return nodes;
}

void tst_Desktop::screenReaderReadsTheWindow()
{
    QProcess *panel = startPanel();
    const QList<Node> nodes = windowOf(*panel);
    QVERIFY2(!nodes.isEmpty(), "the panel is not on the accessibility bus");
    QHash<QString, Node> byName;
    QStringList unnamed;
    for (const Node &node : nodes) {
        byName.insert(node.name, node);
        if (node.name.isEmpty() && node.depth == 2)
            unnamed << node.role;
    }
    QCOMPARE(byName.value(QStringLiteral("Dovrask")).role, QStringLiteral("frame"));
    for (const char *field : {"to", "subject", "from", "message", "status"})
        QVERIFY2(byName.value(QString::fromLatin1(field)).role.contains(QLatin1String("text")), field);
    for (int device = 1; device <= 4; ++device)
        QVERIFY2(byName.contains(QStringLiteral("Device %1 lamp, off").arg(device)), qPrintable(QString::number(device)));
    // Of the window's own controls only its little picture goes without a name.
    QCOMPARE(unnamed, QStringList{QStringLiteral("graphic")});

    // The operator presses device 1's switch as a screen reader user does.
    const Node device1 = byName.value(QStringLiteral("Device1 Off"));
    QVERIFY(!device1.path.isEmpty());
    m_told.clear();
    const QDBusMessage pressed = call(m_a11yBus, device1.service, device1.path, QStringLiteral("org.a11y.atspi.Action"),
                                      QStringLiteral("DoAction"), {0});
    QVERIFY2(pressed.type() == QDBusMessage::ReplyMessage, qPrintable(pressed.errorMessage()));
    const Node lamp = byName.value(QStringLiteral("Device 1 lamp, off"));
    // A screen reader is told that the lamp's name changed, and reads it.
    QTRY_VERIFY2_WITH_TIMEOUT(m_told.contains(lamp.path + QStringLiteral(" accessible-name")),
                              qPrintable(m_told.join(QLatin1Char('\n'))), kWaitMs);
    QCOMPARE(nameOf(m_a11yBus, lamp.service, lamp.path), QStringLiteral("Device 1 lamp, on"));
}

void tst_Desktop::secondBoardsWindowIsToldApart()
{
    QProcess *first = startPanel();
    const QList<Node> firstNodes = windowOf(*first);
    QProcess *second = startPanel(m_home.filePath(QStringLiteral("board2.conf")));
    const QList<Node> secondNodes = windowOf(*second);
    QVERIFY(!firstNodes.isEmpty() && !secondNodes.isEmpty());
    // The application object first, its window next.
    const Node firstWindow = firstNodes.value(1);
    const Node secondWindow = secondNodes.value(1);
    QCOMPARE(firstWindow.role, QStringLiteral("frame"));
    QCOMPARE(firstWindow.name, QStringLiteral("Dovrask"));
    QCOMPARE(secondWindow.role, QStringLiteral("frame"));
    QCOMPARE(secondWindow.name, QStringLiteral("Dovrask - board2.conf"));

    const auto extents = [this](const Node &window) {
        const QDBusMessage reply = call(m_a11yBus, window.service, window.path,
                                        QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"),
                                        {QVariant::fromValue(uint(0))});
        QRect rect;
        if (!reply.arguments().isEmpty()) {
            const QDBusArgument argument = reply.arguments().constFirst().value<QDBusArgument>();
            int x = 0, y = 0, width = 0, height = 0;
            argument.beginStructure();
            argument >> x >> y >> width >> height;
            argument.endStructure();
            rect = QRect(x, y, width, height);
        }
        return rect;
    };
    const QRect firstPlace = extents(firstWindow);
    const QRect secondPlace = extents(secondWindow);
    QVERIFY(firstPlace.isValid());
    QCOMPARE(secondPlace.size(), firstPlace.size());
    QVERIFY2(secondPlace.topLeft() != firstPlace.topLeft(), "the second window opened over the first");
    QVERIFY2(secondPlace.x() > firstPlace.x() && secondPlace.y() > firstPlace.y(), "the first window's title is hidden");
}

void tst_Desktop::notificationsGoWithThePanel()
{
    QProcess *panel = startPanel();
    QTRY_VERIFY_WITH_TIMEOUT(!m_notifications->calls.isEmpty(), kWaitMs);
    QVERIFY2(m_notifications->calls.constFirst().contains(QLatin1String("The relay board's port cannot be opened")),
             qPrintable(m_notifications->calls.join(QLatin1Char('\n'))));
    const QString id = m_notifications->calls.constFirst().section(QLatin1String(" -> "), 1).section(QLatin1Char(':'), 0, 0);
    panel->terminate();
    QTRY_VERIFY_WITH_TIMEOUT(panel->state() == QProcess::NotRunning, kWaitMs);
    QCOMPARE(panel->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_notifications->calls.constLast(), QStringLiteral("close ") + id);
}

QTEST_GUILESS_MAIN(tst_Desktop)
#include "tst_desktop.moc"
