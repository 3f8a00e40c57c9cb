#include "app/application.h"

#include "app/check.h"
#include "app/commandline.h"
#include "app/controls.h"
#include "app/logging.h"
#include "app/notifier.h"
#include "app/panelidentity.h"
#include "app/panelservice.h"
#include "app/port.h"
#include "app/remote.h"
#include "app/settings.h"
#include "app/settingsfile.h"
#include "app/signedsetup.h"
#include "app/stopsignals.h"
#include "app/windowcascade.h"
#include "app/unshownwindow.h"
#include "mail/mailcheck.h"
#include "mail/mailclient.h"
#include "switching/serialportlink.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QFileInfo>
#include <QFont>
#include <QStandardPaths>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <optional>

#include <malloc.h>
#include <unistd.h>

namespace app {

// With the threshold at 131072 bytes, a larger block normally gets a mapping of its own, which
// free() unmaps; smaller blocks still come from the heap. It applies to the whole process.
void returnLargeBuffersAtOnce()
{
    // A fixed threshold: by default glibc raises it after each large free.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void chooseWindowFace()
{
    QFont face = QApplication::font();
    face.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    QApplication::setFont(face);
}

namespace {

// These are static properties, so they can be set before an application object exists, as start()
// does on the way to a normal run. A default QSettings finds its file through the first two, so
// they must be set before openSettings() gets an empty name.
void nameTheApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("dovrask"));
    QCoreApplication::setApplicationName(QStringLiteral("dovrask"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DOVRASK_VERSION));
}

// A panel found in its start-up owns its name before it takes calls: it is
// waited for, as long as a call to it would be, and named as it answers.
int raiseStartingPanel(PanelIdentity identity, qint64 pid, QDBusConnection bus, const std::function<bool()> &stillThere,
                       QTextStream &out, QTextStream &errors)
{
    if (bus.isConnected())
        if (const QString file = waitForPanel(bus, identity.busName, kPanelCallTimeoutMs, stillThere); !file.isEmpty())
            identity.settingsFile = file;
    return raiseRunningPanel(identity, pid, bus, out, errors);
}

// Scripts reach the panel on the usual file by the short name, unless a
// panel on another usual file (another account's, a container's) has it.
void ownUsualName(QDBusConnection &bus)
{
    if (bus.registerService(kPanelBusName)) {
        qCInfo(lcApp).noquote() << "on the session bus also as" << kPanelBusName;
        return;
    }
    const QDBusReply<uint> pid = bus.interface()->servicePid(kPanelBusName);
    const QString file = waitForPanel(bus, kPanelBusName, 1000, [] { return true; });
    qCInfo(lcApp).noquote() << kPanelBusName << "is owned by the panel on"
                            << (file.isEmpty() ? QStringLiteral("another settings file") : file)
                            << (pid.isValid() ? QStringLiteral("(pid %1)").arg(pid.value()) : QString())
                            << "- scripts reach this one by its own name";
}

int run(QApplication &application, const QString &configFile, const PanelIdentity &identity)
{
    // The name is owned before anything is opened: a panel on these
    // settings found there keeps this one from starting.
    std::optional<UserBus> userBus;
    std::optional<QDBusConnection> bus;
    const QString busAddress = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!isLocalBusAddress(busAddress)) {
        qCWarning(lcApp).noquote() << "the session bus at" << busAddress
                                   << "is not this machine's alone: the panel takes no calls on it";
    } else if (QDBusConnection &candidate = userBus.emplace().connection(); !candidate.isConnected()) {
        qCInfo(lcApp).noquote() << "no session bus:" << candidate.lastError().message()
                                << "- the panel takes no calls from scripts";
    } else if (candidate.registerService(identity.busName)) {
        bus = candidate;
        if (identity.usual)
            ownUsualName(candidate);
    } else if (candidate.interface()->isServiceRegistered(identity.busName)) {
        // A panel on these settings whose lock this one cannot see (another runtime directory).
        QTextStream out(stdout), errors(stderr);
        return raiseStartingPanel(identity, candidate.interface()->servicePid(identity.busName).value(), candidate,
                                  [] { return true; }, out, errors);
    } else {
        qCWarning(lcApp).noquote() << "cannot own" << identity.busName << "on the session bus:"
                                   << candidate.lastError().message() << "- the panel takes no calls from scripts";
    }

    const SettingsFile file(configFile);
    QApplication::setApplicationDisplayName(QStringLiteral("Dovrask"));
    QApplication::setDesktopFileName(QStringLiteral("dovrask"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/dovrask/icon.png")));
    // Closer in metrics to the original face than fontconfig's default choice.
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));
    chooseWindowFace();

    QList<SettingsProblem> problems;
    Settings settings = Settings::read(file, &problems);
    if (file.state() == SettingsFile::State::Read)
        qCInfo(lcApp).noquote() << "settings from" << escaped(file.path());
    else if (file.state() == SettingsFile::State::Missing)
        qCInfo(lcApp).noquote() << "settings:" << escaped(file.path()) << "does not exist, every setting has its default";
    // Another settings file drives another board: it keeps its own outbox.
    if (!configFile.isEmpty())
        settings.mail.outboxDirectory = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                        + QStringLiteral("/dovrask/") + QFileInfo(configFile).completeBaseName()
                                        + QStringLiteral("/outbox");
    for (const SettingsProblem &problem : problems)
        qCWarning(lcApp).noquote() << problem.text;
    if (const QString elsewhere = mail::mailBesideTheStore(settings.mail); !elsewhere.isEmpty())
        qCWarning(lcApp).noquote() << elsewhere;
    // Most users never see the log: what needs them is also told on the desktop.
    Notifier notifier(settings.notifications);
    if (!problems.isEmpty())
        notifier.problemBegan(QStringLiteral("settings"),
                              problems.size() == 1 ? QStringLiteral("A setting of Dovrask is wrong")
                                                   : QStringLiteral("%1 settings of Dovrask are wrong").arg(problems.size()),
                              problems.constFirst().text
                                  + (problems.size() > 1 ? QStringLiteral(" (dovrask --check lists them all)") : QString()));

    MailProblemRelay mailProblems;
    settings.mail.problemListener = [&notifier, &mailProblems](mail::MailArea area, const QString &problem) {
        mailProblems.report(area, problem);
        const bool inStore = area == mail::MailArea::Store;
        const QString key = inStore ? QStringLiteral("mail/store") : QStringLiteral("mail/transport");
        if (problem.isEmpty())
            notifier.problemEnded(key, inStore ? QStringLiteral("Dovrask reads its mail again")
                                               : QStringLiteral("Dovrask sends its acknowledgments again"));
        else
            notifier.problemBegan(key,
                                  inStore ? QStringLiteral("Dovrask cannot read its mail")
                                          : QStringLiteral("Dovrask cannot send its acknowledgments"),
                                  problem);
    };
    std::shared_ptr<commands::SignedCommands> signedCommands = startSignedCommands(settings, configFile);
    switching::SerialPortLink link(settings.serialPort);
    settings.mail.tickMs = settings.pollMs;
    mail::MailClient mail(settings.mail);
    QObject::connect(&link, &switching::SerialLink::problemChanged, &notifier, [&notifier](const QString &problem) {
        if (problem.isEmpty())
            notifier.problemEnded(QStringLiteral("serial"), QStringLiteral("The relay board's port is open again"));
        else
            notifier.problemBegan(QStringLiteral("serial"), QStringLiteral("The relay board's port cannot be opened"),
                                  problem);
    });
    PortParts parts;
    parts.link = &link;
    parts.mail = &mail;
    parts.acknowledgmentRecipient = settings.acknowledgmentRecipient;
    parts.senders = commands::SenderPolicy(settings.allowedSenders, settings.acknowledgmentRecipient,
                                           settings.trustedAuthservId);
    parts.signedCommands = signedCommands;
    if (parts.senders.allowsNoOne() && !signedCommands)
        qCWarning(lcApp).noquote() << commands::SenderPolicy::kCommandsOff;
    if (settings.acknowledgmentRecipient.isEmpty())
        qCWarning(lcApp) << "status is not mailed: set acknowledgment/recipient";
    parts.startAt = settings.startAt;
    parts.pause = [](int ms) { QThread::msleep(ms); };
    // EXIT ends at once; the mail work in flight is abandoned first, so that
    // no sendmail is left behind and what was not sent stays in the outbox.
    parts.endProgram = [&mail, &notifier] {
        mail.stop();
        notifier.withdraw();
        ::_exit(0);
    };

    PortTimings timings;
    timings.pollMs = settings.pollMs;
    Port port(std::move(parts), timings);
    PanelServiceParts serviceParts;
    serviceParts.settingsFile = identity.settingsFile;
    serviceParts.serialPort = settings.serialPort;
    serviceParts.mailsStatus = !settings.acknowledgmentRecipient.isEmpty();
    serviceParts.canShowWindow = !Notifier::isHeadlessPlatform(QGuiApplication::platformName());
    PanelService service(port, mail, link, serviceParts);
    service.listenTo(mailProblems);
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &application, [&application](int signal) {
        qCInfo(lcApp).noquote() << "stopping on signal" << signal;
        application.quit();
    });
    // Two panels' windows are told apart by their titles and places.
    port.setWindowTitle(panelWindowTitle(identity.settingsFile, PanelIdentity::of(QString()).settingsFile));
    std::optional<WindowCascade> cascade;
    if (serviceParts.canShowWindow)
        port.move(port.pos() + cascade.emplace(QFileInfo(identity.lockFile).path()).offset());
    // Nothing is painted where nobody can see it.
    std::optional<UnshownWindow> unshown;
    if (serviceParts.canShowWindow)
        port.show();
    else
        unshown.emplace(port);
    QTimer::singleShot(0, &port, [&port, &service, &bus, &identity] {
        // Offered as the load begins: a call waits for it to end, and the
        // start-up's reset of the switches cannot undo it.
        if (bus && service.publish(*bus))
            qCInfo(lcApp).noquote() << "on the session bus as" << identity.busName;
        else if (bus)
            qCWarning(lcApp).noquote() << "cannot offer the panel on the session bus:" << bus->lastError().message();
        port.load();
        // The start-up set the captions.
        service.changed();
    });
    const int status = application.exec();
    // No problem of a panel that is gone stays on the desktop.
    notifier.withdraw();
    qCInfo(lcApp) << "stopped";
    return status;
}

// Shared by the early test in start() and by noWindowSystem(), so both failures give the same
// advice.
const char *const kNoDisplayFix = "start it in a desktop session, or set QT_QPA_PLATFORM=offscreen to run the panel "
                                  "without a window, by mail alone (as its user service does)";

// Qt picks a window system on its own unless told which.
bool platformChosen(const QStringList &arguments)
{
    // A set but empty variable counts as no choice, as it does for the display variables in
    // start().
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QString name = arguments[i];
        if (!name.startsWith(QLatin1Char('-')))
            continue;
        // Strips every leading dash, then wants the whole name: "--platform=offscreen" becomes
        // "platform=offscreen" and matches, while "-platformtheme" matches neither form.
        while (name.startsWith(QLatin1Char('-')))
            name.remove(0, 1);
        if (name == QLatin1String("platform") || name.startsWith(QLatin1String("platform=")))
            return true;
    }
    return false;
}

// The handler that was in place before noWindowSystem(). It is a global because a Qt message
// handler is a plain function and cannot carry state.
QtMessageHandler g_qtHandler = nullptr;

// Qt's own words when no window system answers advise reinstalling, which
// never helps: say what is wrong instead, and end as a failed start.
void noWindowSystem(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Recognised by its wording, since the message carries no code. Every other message, fatal
    // ones included, goes on to the previous handler.
    if (type == QtFatalMsg && text.contains(QLatin1String("no Qt platform plugin could be initialized"))) {
        // Shows what was tried, for example "DISPLAY=:0". If none of the variables is set, the
        // platform came from the command line.
        QStringList tried;
        for (const char *name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"})
            if (!qEnvironmentVariableIsEmpty(name))
                tried << QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name));
        // The temporary stream is flushed when it is destroyed at the end of this statement, which
        // must happen before _exit().
        QTextStream(stderr) << "dovrask: no window can be opened on this display ("
                            << (tried.isEmpty() ? QStringLiteral("the platform given") : tried.join(QLatin1Char(' ')))
                            << ") - " << kNoDisplayFix << '\n';
        ::_exit(1);
    }
    if (g_qtHandler)
        g_qtHandler(type, context, text);
}

} // namespace

int start(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = parseCommandLine(arguments);
    QTextStream out(stdout), errors(stderr);
    switch (line.action) {
    case CommandLine::Action::Help:
        out << line.help;
        return line.exitStatus();
    case CommandLine::Action::Version:
        out << "dovrask " << DOVRASK_VERSION << '\n';
        return line.exitStatus();
    case CommandLine::Action::Error:
        // Two lines at most: cron mails them.
        errors << "dovrask: " << line.error << "\nTry dovrask --help for the options.\n";
        return line.exitStatus();
    case CommandLine::Action::Check: {
        // No window: works over ssh and without a display.
        QCoreApplication application(argc, argv);
        nameTheApplication();
        return runCheck(SettingsFile(line.configFile), out);
    }
    case CommandLine::Action::ImportKey: {
        QCoreApplication application(argc, argv);
        nameTheApplication();
        return importKey(Settings::read(SettingsFile(line.configFile)).signatures, line.keyFile, out, errors);
    }
    case CommandLine::Action::Switch:
    case CommandLine::Action::SwitchAll:
    case CommandLine::Action::Status:
    case CommandLine::Action::Wait: {
        QCoreApplication application(argc, argv);
        nameTheApplication();
        return askRunningPanel(line, out, errors);
    }
    case CommandLine::Action::Run:
        break;
    }
    // One panel per settings file. A second start opens no window: it may
    // have no display where the first one is asked to show its own.
    nameTheApplication();
    const PanelIdentity identity = PanelIdentity::of(line.configFile);
    PanelLock lock(identity.lockFile);
    const PanelLock::Outcome locked = lock.take();
    if (locked == PanelLock::Outcome::Held) {
        QCoreApplication application(argc, argv);
        nameTheApplication();
        UserBus bus;
        const QString lockFile = identity.lockFile;
        return raiseStartingPanel(identity, lock.holder(), bus.connection(),
                                  [&lockFile] { return PanelLock::isHeld(lockFile); }, out, errors);
    }
    if (!platformChosen(arguments) && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        errors << "dovrask: no display: neither DISPLAY nor WAYLAND_DISPLAY is set - " << kNoDisplayFix << '\n';
        return 1;
    }
    g_qtHandler = qInstallMessageHandler(noWindowSystem);
    QApplication application(argc, argv);
    qInstallMessageHandler(g_qtHandler);
    nameTheApplication();
    if (locked == PanelLock::Outcome::Failed)
        qCWarning(lcApp).noquote() << "no lock file:" << lock.error()
                                   << "- only the session bus keeps a second panel off these settings";
    else if (!lock.error().isEmpty())
        qCWarning(lcApp).noquote() << lock.error();
    if (const QString set = qEnvironmentVariable("XDG_RUNTIME_DIR");
        locked == PanelLock::Outcome::Taken && !set.isEmpty() && !identity.lockFile.startsWith(set + QLatin1Char('/')))
        qCInfo(lcApp).noquote() << "XDG_RUNTIME_DIR" << set << "is not a private folder of this user: the lock is"
                                << identity.lockFile;
    return run(application, line.configFile, identity);
}

} // namespace app
