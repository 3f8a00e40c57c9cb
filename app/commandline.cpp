#include "app/commandline.h"

#include <QCommandLineParser>

namespace app {

namespace {

// QGuiApplication's and QApplication's own options, with whether each
// takes a value; QApplication reads them itself.
struct QtOption {
    const char *name;
    bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true}, {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true}, {"display", true},
    {"geometry", true}, {"style", true}, {"stylesheet", true}, {"session", true}, {"name", true},
    {"title", true}, {"reverse", false}, {"widgetcount", false}, {"nograb", false}, {"dograb", false},
    {"sync", false}, {"qmljsdebugger", true},
};

QStringList withoutQtOptions(const QStringList &arguments)
{
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const QtOption *qt = nullptr;
        if (i > 0 && argument.startsWith(QLatin1Char('-')) && !argument.startsWith(QLatin1String("--")))
            for (const QtOption &option : kQtOptions)
                if (argument.mid(1).section(QLatin1Char('='), 0, 0) == QLatin1String(option.name))
                    qt = &option;
        if (!qt) {
            kept << argument;
            continue;
        }
        if (qt->takesValue && !argument.contains(QLatin1Char('=')))
            ++i; // its value
    }
    return kept;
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
    parser.addOptions({help, version, config, check});

    CommandLine line;
    // Without an application object yet the parser cannot know our name.
    line.help = parser.helpText().replace(QLatin1String("<executable_name>"), QLatin1String("dovrask"));
    if (!parser.parse(withoutQtOptions(arguments))) {
        line.action = CommandLine::Action::Error;
        line.error = parser.errorText();
    } else if (!parser.positionalArguments().isEmpty()) {
        line.action = CommandLine::Action::Error;
        line.error = QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst());
    } else if (parser.isSet(help)) {
        line.action = CommandLine::Action::Help;
    } else if (parser.isSet(version)) {
        line.action = CommandLine::Action::Version;
    } else {
        line.action = parser.isSet(check) ? CommandLine::Action::Check : CommandLine::Action::Run;
        line.configFile = parser.value(config);
    }
    return line;
}

} // namespace app
