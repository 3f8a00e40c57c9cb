/*
 * Asks the panel running on a settings file to act or to report, over the session bus. The
 * requests go through callPanel, which blocks until a reply, an error or the timeout. The two
 * command functions turn the outcome into one line of text and an exit code, while askRunningPort
 * returns it as a value. raiseRunningPanel uses its caller's connection; the other two open a
 * UserBus of their own. State is fetched with a single GetAll, so the values printed together come
 * from one reply.
 */
#include "app/remote.h"

#include "app/commandline.h"
#include "app/panelidentity.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QTextStream>
#include <QVariantMap>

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
    const PanelIdentity identity = PanelIdentity::of(line.configFile);
    UserBus userBus;
    // A reference into userBus, which must therefore live until the last call below.
    QDBusConnection &bus = userBus.connection();
    if (!bus.isConnected()) {
        errors << "dovrask: cannot reach the panel on " << identity.settingsFile
               << ": no session bus (" << bus.lastError().message() << ")\n";
        return 1;
    }
    QDBusMessage reply;
    switch (line.action) {
    case CommandLine::Action::Switch:
        // The cast matters: SwitchDevice takes a uint, and D-Bus matches argument types exactly,
        // so a plain int would not find the method.
        reply = callPanel(bus, identity, kPanelInterface, QStringLiteral("SwitchDevice"), {uint(line.device), line.on});
        break;
    case CommandLine::Action::SwitchAll:
        reply = callPanel(bus, identity, kPanelInterface, QStringLiteral("SwitchAll"), {line.on});
        break;
    default:
        // Status lands here, as would any action without a case of its own; GetAll only reads and
        // switches nothing.
        reply = callPanel(bus, identity, kProperties, QStringLiteral("GetAll"), {kPanelInterface});
        break;
    }
    if (isFailure(reply)) {
        // Goes from the most specific cause to the least. No answer in time comes first, and a
        // switch call may still be carried out after it. Next is an error from a panel that is
        // there. If none is on the bus, the lock file tells a panel running outside this bus from
        // no panel at all: a holder above 0 is printed as a pid, one below 0 is reported without
        // it.
        const QDBusError::ErrorType type = QDBusError(reply).type();
        if (type == QDBusError::NoReply || type == QDBusError::Timeout)
            errors << "dovrask: the panel on " << identity.settingsFile << " did not answer within "
                   << kPanelCallTimeoutMs / 1000 << " s\n";
        else if (!noPanelThere(reply))
            errors << "dovrask: the panel on " << identity.settingsFile << " refused: " << reply.errorMessage() << '\n';
        else if (const qint64 holder = PanelLock::holderOf(identity.lockFile); holder != 0)
            errors << "dovrask: the panel on " << identity.settingsFile << " runs"
                   << (holder > 0 ? QStringLiteral(" as pid %1").arg(holder) : QString())
                   << " but is not on this session bus\n";
        else
            errors << "dovrask: no panel runs on " << identity.settingsFile << " (" << startHint(identity, line.configFile)
                   << ")\n";
        return 1;
    }
    // The pid comes from the bus daemon, not from the panel, whose properties do not include it.
    if (line.action == CommandLine::Action::Status)
        printStatus(out, identity, bus.interface()->servicePid(identity.busName).value(), propertiesOf(reply));
    return 0;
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
