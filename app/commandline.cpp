#include "app/commandline.h"

#include <QCommandLineParser>

#include <optional>

namespace app {

namespace {

// QGuiApplication's and QApplication's own options, with whether each
// takes a value; QApplication reads them itself.
struct QtOption {
    // Without its dash, as withoutQtOptions() compares it.
    const char *name;
    bool takesValue;
};
// A wrong takesValue shifts the parse: true would swallow the argument after the option, false
// would leave its value behind as an unexpected argument.
constexpr QtOption kQtOptions[] = {
    {"platform", true}, {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true}, {"display", true},
    {"geometry", true}, {"style", true}, {"stylesheet", true}, {"session", true}, {"name", true},
    {"title", true}, {"reverse", false}, {"widgetcount", false}, {"nograb", false}, {"dograb", false},
    {"sync", false}, {"qmljsdebugger", true},
};

// Of "dovrask -style fusion --status" it keeps "dovrask --status". The original arguments are not
// changed, so QApplication still finds its options in argv.
QStringList withoutQtOptions(const QStringList &arguments)
{
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const QtOption *qt = nullptr;
        // The program's name at index 0 is kept whatever it looks like. Arguments with two dashes
        // are left for the parser.
        if (i > 0 && argument.startsWith(QLatin1Char('-')) && !argument.startsWith(QLatin1String("--")))
            for (const QtOption &option : kQtOptions)
                if (argument.mid(1).section(QLatin1Char('='), 0, 0) == QLatin1String(option.name))
                    qt = &option;
        if (!qt) {
            kept << argument;
            continue;
        }
        // "-style fusion" uses up two arguments, "-style=fusion" only one. If the value is absent
        // at the end of the list, the index passes the end and the loop stops.
        if (qt->takesValue && !argument.contains(QLatin1Char('=')))
            ++i; // its value
    }
    return kept;
}

// Takes "on" and "off" in any case, so "ON" works. Anything else, such as "1" or an empty text,
// gives nullopt, which callers turn into an error.
std::optional<bool> onOrOff(const QString &text)
{
    if (text.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

// A week: longer is surely a slip, and stays clear of the timer's bound.
constexpr int kLongestTimeoutSeconds = 7 * 24 * 3600;

std::optional<int> millisecondsIn(const QString &seconds)
{
    bool isNumber = false;
    const double value = seconds.toDouble(&isNumber);
    if (!isNumber || !(value >= 0) || value > kLongestTimeoutSeconds)
        return std::nullopt;
    return int(value * 1000 + 0.5);
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Switches four appliances on a serial relay board, from on-screen toggles or by e-mail."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version."));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Read the settings from <file> instead of "
                                                   "~/.config/dovrask/dovrask.conf."),
                                    QStringLiteral("file"));
    const QCommandLineOption check(QStringLiteral("check"),
                                   QStringLiteral("Check the settings, the serial port, the mail store and the "
                                                  "transport, print one line for each, and exit (0: all ok)."));
    const QCommandLineOption switchOne(QStringLiteral("switch"),
                                       QStringLiteral("Switch device <n> (1 to 4) of the running panel on or off, as "
                                                      "its switch does: --switch <n> on|off."),
                                       QStringLiteral("n"));
    const QCommandLineOption switchAll(QStringLiteral("all"),
                                       QStringLiteral("Switch all four devices of the running panel on or off, as ALL "
                                                      "ON and ALL OFF do."),
                                       QStringLiteral("on|off"));
    const QCommandLineOption status(QStringLiteral("status"),
                                    QStringLiteral("Print the running panel's devices, serial port and mail state."));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("With --status: print them as one JSON object."));
    const QCommandLineOption wait(QStringLiteral("wait"),
                                  QStringLiteral("Wait until device <n> (1 to 4) of the running panel is on or off, "
                                                 "however it is switched: --wait <n> on|off (exit 4 on --timeout)."),
                                  QStringLiteral("n"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("With --wait: give up after <seconds> (default: wait as long as "
                                                    "the panel runs)."),
                                     QStringLiteral("seconds"));
    const QCommandLineOption importKey(QStringLiteral("import-key"),
                                       QStringLiteral("Import an OpenPGP key or S/MIME certificate into the panel's "
                                                      "keyring for commands/signed_by, print its fingerprint, and exit."),
                                       QStringLiteral("file"));
    parser.addOptions({help, version, config, check, switchOne, switchAll, status, json, wait, timeout, importKey});

    CommandLine line;
    // Without an application object yet the parser cannot know our name.
    line.help = parser.helpText().replace(QLatin1String("<executable_name>"), QLatin1String("dovrask"));
    const auto fail = [&line](const QString &error) {
        line.action = CommandLine::Action::Error;
        line.error = error;
        return line;
    };
    if (!parser.parse(withoutQtOptions(arguments)))
        return fail(parser.errorText());
    const QStringList positional = parser.positionalArguments();
    // Only --switch and --wait take one: their on or off.
    if (!positional.isEmpty() && (!(parser.isSet(switchOne) || parser.isSet(wait)) || positional.size() > 1))
        return fail(QStringLiteral("unexpected argument \"%1\"").arg(positional.constLast()));
    if (parser.isSet(help)) {
        line.action = CommandLine::Action::Help;
        return line;
    }
    if (parser.isSet(version)) {
        line.action = CommandLine::Action::Version;
        return line;
    }
    const int chosen = int(parser.isSet(check)) + int(parser.isSet(switchOne)) + int(parser.isSet(switchAll))
                       + int(parser.isSet(status)) + int(parser.isSet(wait)) + int(parser.isSet(importKey));
    if (chosen > 1)
        return fail(QStringLiteral("--check, --switch, --all, --status, --wait and --import-key go one at a time"));
    if (parser.isSet(json) && !parser.isSet(status))
        return fail(QStringLiteral("--json goes with --status"));
    if (parser.isSet(timeout) && !parser.isSet(wait))
        return fail(QStringLiteral("--timeout goes with --wait"));
    // --switch and --wait: a device and its state.
    const auto deviceAndState = [&](const QCommandLineOption &option, const QString &name) -> QString {
        if (parser.values(option).size() > 1)
            return name + QStringLiteral(": one device at a time")
                   + (name == QLatin1String("--switch") ? QStringLiteral(" (--all switches all four)") : QString());
        const QString number = parser.value(option);
        bool isNumber = false;
        line.device = number.toInt(&isNumber);
        if (!isNumber)
            return QStringLiteral("%1: \"%2\" is not a device number: the devices are 1 to 4").arg(name, number);
        if (line.device < 1 || line.device > 4)
            return QStringLiteral("%1: there is no device %2: the devices are 1 to 4").arg(name).arg(line.device);
        if (positional.isEmpty())
            return QStringLiteral("%1 %2: on or off? (%1 %2 on)").arg(name).arg(line.device);
        const std::optional<bool> on = onOrOff(positional.constFirst());
        if (!on)
            return QStringLiteral("%1 %2: \"%3\" is neither on nor off").arg(name).arg(line.device).arg(positional.constFirst());
        line.on = *on;
        return {};
    };
    if (parser.isSet(switchOne)) {
        if (const QString error = deviceAndState(switchOne, QStringLiteral("--switch")); !error.isEmpty())
            return fail(error);
        line.action = CommandLine::Action::Switch;
    } else if (parser.isSet(wait)) {
        if (const QString error = deviceAndState(wait, QStringLiteral("--wait")); !error.isEmpty())
            return fail(error);
        if (parser.isSet(timeout)) {
            const std::optional<int> ms = millisecondsIn(parser.values(timeout).constLast());
            if (!ms)
                return fail(QStringLiteral("--timeout: \"%1\" is not a number of seconds from 0 to %2")
                                .arg(parser.values(timeout).constLast())
                                .arg(kLongestTimeoutSeconds));
            line.timeoutMs = *ms;
        }
        line.action = CommandLine::Action::Wait;
    } else if (parser.isSet(switchAll)) {
        const std::optional<bool> on = onOrOff(parser.value(switchAll));
        if (!on || parser.values(switchAll).size() > 1)
            return fail(QStringLiteral("--all: \"%1\" is neither on nor off")
                            .arg(parser.values(switchAll).join(QLatin1Char(' '))));
        line.on = *on;
        line.action = CommandLine::Action::SwitchAll;
    } else if (parser.isSet(status)) {
        line.action = CommandLine::Action::Status;
        line.json = parser.isSet(json);
    } else if (parser.isSet(importKey)) {
        line.action = CommandLine::Action::ImportKey;
        line.keyFile = parser.value(importKey);
    } else {
        line.action = parser.isSet(check) ? CommandLine::Action::Check : CommandLine::Action::Run;
    }
    line.configFile = parser.value(config);
    return line;
}

} // namespace app
