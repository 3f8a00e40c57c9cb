#include "app/remote.h"

#include "app/commandline.h"
#include "app/devicewait.h"
#include "app/panelidentity.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QVariantMap>

#include <unistd.h>

namespace app {

namespace {

const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

QDBusMessage callPanel(QDBusConnection &bus, const PanelIdentity &identity, const QString &interface,
                       const QString &method, const QVariantList &arguments = {})
{
    // The interface is a parameter because the panel's own methods and the standard GetAll live on
    // different interfaces of the same object.
    QDBusMessage call = QDBusMessage::createMethodCall(identity.busName, kPanelObjectPath, interface, method);
    call.setArguments(arguments);
    return bus.call(call, QDBus::Block, kPanelCallTimeoutMs);
}

bool isFailure(const QDBusMessage &reply)
{
    // A timeout or a missing service also comes back as a message, of type ErrorMessage, so
    // testing for a proper reply covers these and the panel's own refusals.
    return reply.type() != QDBusMessage::ReplyMessage;
}

// No process owns the name, or it has not put the panel there yet.
bool noPanelThere(const QDBusMessage &reply)
{
    const QDBusError::ErrorType type = QDBusError(reply).type();
    return type == QDBusError::ServiceUnknown || type == QDBusError::UnknownObject;
}

QString startHint(const PanelIdentity &identity, const QString &configFile)
{
    // Without a configuration file on the command line a plain start finds the same settings;
    // otherwise the hint must name the file, or another panel would be started.
    return configFile.isEmpty() ? QStringLiteral("start it with: dovrask, or systemctl --user start dovrask")
                                : QStringLiteral("start it with: dovrask --config %1").arg(identity.settingsFile);
}

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

QVariantMap propertiesOf(const QDBusMessage &reply)
{
    // GetAll's map arrives still marshalled, and qdbus_cast unpacks it. A reply without arguments
    // gives an empty map, not a crash.
    return qdbus_cast<QVariantMap>(reply.arguments().value(0));
}

void printStatus(QTextStream &out, const PanelIdentity &identity, uint pid, const QVariantMap &properties)
{
    const auto line = [&out](const char *item, const QString &text) {
        // Pads the item to nine characters, so the texts start in one column: "port" gets five
        // spaces and "device1" two, then one more for each.
        out << QString::fromLatin1(item).leftJustified(9) << ' ' << text << '\n';
    };
    line("panel", QStringLiteral("%1, pid %2, %3").arg(identity.busName).arg(pid).arg(properties.value(QStringLiteral("SettingsFile")).toString()));
    // The keys must match the Q_PROPERTY names of PanelService, Device1 to Device4 and Caption1 to
    // Caption4. A name missing from the map raises no error: it prints as "off" with an empty
    // caption.
    for (int device = 1; device <= 4; ++device)
        line(qPrintable(QStringLiteral("device%1").arg(device)),
             onOff(properties.value(QStringLiteral("Device%1").arg(device)).toBool()).leftJustified(5)
                 + properties.value(QStringLiteral("Caption%1").arg(device)).toString());
    const QString problem = properties.value(QStringLiteral("PortProblem")).toString();
    line("port", problem.isEmpty() ? properties.value(QStringLiteral("SerialPort")).toString() + QStringLiteral(" open")
                                   : problem);
    const QString mailProblem = properties.value(QStringLiteral("MailProblem")).toString();
    // The two parts are independent, so a line can read "connected; " followed by a problem.
    line("mail", (properties.value(QStringLiteral("MailConnected")).toBool() ? QStringLiteral("connected")
                                                                              : QStringLiteral("not connected"))
                     + (mailProblem.isEmpty() ? QString() : QStringLiteral("; ") + mailProblem));
    out.flush();
}


// For scripts: the same as printStatus, with no problem as null, which jq
// takes for false where it takes "" for true.
void printJsonStatus(QTextStream &out, const PanelIdentity &identity, uint pid, const QVariantMap &properties)
{
    const auto problem = [&properties](const char *name) {
        const QString text = properties.value(QString::fromLatin1(name)).toString();
        return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
    };
    QJsonArray devices;
    for (int device = 1; device <= 4; ++device)
        devices.append(QJsonObject{
            {QStringLiteral("device"), device},
            {QStringLiteral("on"), properties.value(QStringLiteral("Device%1").arg(device)).toBool()},
            {QStringLiteral("caption"), properties.value(QStringLiteral("Caption%1").arg(device)).toString()},
        });
    const QJsonObject status{
        {QStringLiteral("panel"),
         QJsonObject{{QStringLiteral("busName"), identity.busName},
                     {QStringLiteral("pid"), qint64(pid)},
                     {QStringLiteral("settingsFile"), properties.value(QStringLiteral("SettingsFile")).toString()}}},
        {QStringLiteral("devices"), devices},
        {QStringLiteral("port"),
         QJsonObject{{QStringLiteral("name"), properties.value(QStringLiteral("SerialPort")).toString()},
                     {QStringLiteral("open"), properties.value(QStringLiteral("PortProblem")).toString().isEmpty()},
                     {QStringLiteral("problem"), problem("PortProblem")}}},
        {QStringLiteral("mail"),
         QJsonObject{{QStringLiteral("connected"), properties.value(QStringLiteral("MailConnected")).toBool()},
                     {QStringLiteral("problem"), problem("MailProblem")}}},
    };
    out << QJsonDocument(status).toJson(QJsonDocument::Indented);
    out.flush();
}

// Where the bus was looked for, and what to set, in one line: cron mails it.
QString noBusLine(const QDBusConnection &bus)
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return QStringLiteral("no session bus is reachable at DBUS_SESSION_BUS_ADDRESS=%1 (%2): set it to the bus of "
                              "the session the panel runs in")
            .arg(address, bus.lastError().message());
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = (runtime.isEmpty() ? QStringLiteral("/run/user/%1").arg(::getuid()) : runtime)
                           + QStringLiteral("/bus");
    return QStringLiteral("no session bus is reachable: DBUS_SESSION_BUS_ADDRESS is not set and there is no %1: set "
                          "DBUS_SESSION_BUS_ADDRESS to the bus of the session the panel runs in (unix:path=/run/user/"
                          "UID/bus)")
        .arg(socket);
}

// One line for a call that failed, and the exit status for its cause.
int failed(const QDBusMessage &reply, const PanelIdentity &identity, const CommandLine &line, QTextStream &errors)
{
    const QDBusError::ErrorType type = QDBusError(reply).type();
    if (type == QDBusError::NoReply || type == QDBusError::Timeout) {
        errors << "dovrask: the panel on " << identity.settingsFile << " did not answer within "
               << kPanelCallTimeoutMs / 1000 << " s\n";
        return kExitNoPanel;
    }
    if (!noPanelThere(reply)) {
        errors << "dovrask: the panel on " << identity.settingsFile << " refused: " << reply.errorMessage() << '\n';
        return kExitRefused;
    }
    if (const qint64 holder = PanelLock::holderOf(identity.lockFile); holder != 0)
        errors << "dovrask: the panel on " << identity.settingsFile << " runs"
               << (holder > 0 ? QStringLiteral(" as pid %1").arg(holder) : QString())
               << " but is not on this session bus\n";
    else
        errors << "dovrask: no panel runs on " << identity.settingsFile << " (" << startHint(identity, line.configFile)
               << ")\n";
    return kExitNoPanel;
}

int waitForDevice(QDBusConnection &bus, const PanelIdentity &identity, const CommandLine &line, QTextStream &errors)
{
    DeviceWait wait(bus, identity.busName, line.device, line.on);
    if (!wait.listen()) {
        errors << "dovrask: cannot follow the panel on " << identity.settingsFile << ": "
               << bus.lastError().message() << '\n';
        return kExitNoPanel;
    }
    const QDBusMessage reply = callPanel(bus, identity, kProperties, QStringLiteral("Get"),
                                         {kPanelInterface, QStringLiteral("Device%1").arg(line.device)});
    if (isFailure(reply))
        return failed(reply, identity, line, errors);
    if (qdbus_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool() == line.on)
        return kExitDone;
    const QString what = QStringLiteral("device %1 of the panel on %2").arg(line.device).arg(identity.settingsFile);
    switch (wait.wait(line.timeoutMs)) {
    case DeviceWait::Outcome::Reached:
        return kExitDone;
    case DeviceWait::Outcome::TimedOut:
        errors << "dovrask: " << what << " was not " << onOff(line.on) << " within "
               << QString::number(line.timeoutMs / 1000.0) << " s\n";
        return kExitTimedOut;
    case DeviceWait::Outcome::PanelGone:
        break;
    }
    errors << "dovrask: the panel stopped before " << what << " was " << onOff(line.on) << '\n';
    return kExitNoPanel;
}

} // namespace

int raiseRunningPanel(const PanelIdentity &identity, qint64 pid, QDBusConnection bus, QTextStream &out,
                      QTextStream &errors)
{
    // The pid is named only when known; 0 leaves it out.
    const QString who = pid > 0 ? QStringLiteral("Dovrask already runs on %1 as pid %2").arg(identity.settingsFile).arg(pid)
                                : QStringLiteral("Dovrask already runs on %1").arg(identity.settingsFile);
    if (!bus.isConnected()) {
        errors << "dovrask: " << who << "; there is no session bus to ask it to show its window\n";
        return 1;
    }
    const QDBusMessage reply = callPanel(bus, identity, kPanelInterface, QStringLiteral("Raise"));
    if (isFailure(reply)) {
        errors << "dovrask: " << who << "; "
               << (noPanelThere(reply) ? QStringLiteral("it is not on this session bus, so its window cannot be raised")
                                       : QStringLiteral("its window cannot be raised: ") + reply.errorMessage())
               << '\n';
        return 1;
    }
    out << "dovrask: " << who << ": its window is raised\n";
    return 0;
}

int askRunningPanel(const CommandLine &line, QTextStream &out, QTextStream &errors)
{
    // Before anything else looks for the user's folders: without a session
    // the one thing to say is where the bus is.
    UserBus userBus;
    QDBusConnection &bus = userBus.connection();
    if (!bus.isConnected()) {
        errors << "dovrask: " << noBusLine(bus) << '\n';
        return kExitNoPanel;
    }
    const PanelIdentity identity = PanelIdentity::of(line.configFile);
    QDBusMessage reply;
    switch (line.action) {
    case CommandLine::Action::Wait:
        return waitForDevice(bus, identity, line, errors);
    case CommandLine::Action::Switch:
        reply = callPanel(bus, identity, kPanelInterface, QStringLiteral("SwitchDevice"), {uint(line.device), line.on});
        break;
    case CommandLine::Action::SwitchAll:
        reply = callPanel(bus, identity, kPanelInterface, QStringLiteral("SwitchAll"), {line.on});
        break;
    default:
        reply = callPanel(bus, identity, kProperties, QStringLiteral("GetAll"), {kPanelInterface});
        break;
    }
    if (isFailure(reply))
        return failed(reply, identity, line, errors);
    if (line.action == CommandLine::Action::Status) {
        const uint pid = bus.interface()->servicePid(identity.busName).value();
        (line.json ? printJsonStatus : printStatus)(out, identity, pid, propertiesOf(reply));
    }
    return kExitDone;
}

RunningPort askRunningPort(const PanelIdentity &identity)
{
    UserBus userBus;
    QDBusConnection &bus = userBus.connection();
    // No bus, no panel, a timeout and a refusal all give answered = false; the caller cannot tell
    // them apart.
    if (!bus.isConnected())
        return {};
    const QDBusMessage reply = callPanel(bus, identity, kProperties, QStringLiteral("GetAll"), {kPanelInterface});
    if (isFailure(reply))
        return {};
    const QVariantMap properties = propertiesOf(reply);
    // answered is true even when the panel reports a port problem; it says only that the reply
    // came.
    return {true, properties.value(QStringLiteral("SerialPort")).toString(),
            properties.value(QStringLiteral("PortProblem")).toString()};
}

} // namespace app
