// The settings file and the command line as a user writes them: every
// mistake is named by its key, and what was wrong keeps its default.

#include "app/commandline.h"
#include "app/settings.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using app::CommandLine;
using app::Settings;
using app::SettingsProblem;

// Needed for the Action columns of the two command line tables.
Q_DECLARE_METATYPE(CommandLine::Action)

class tst_Settings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void problems_data();
    void problems();
    void values_data();
    void values();
    void commandLine_data();
    void commandLine();
    void commandLineForTheRunningPanel_data();
    void commandLineForTheRunningPanel();
    void commandLineForScripts_data();
    void commandLineForScripts();
    void programExitStatus_data();
    void programExitStatus();
    void programLog_data();
    void programLog();
    void everyKeyIsDocumented_data();
    void everyKeyIsDocumented();
    void exampleHoldsEveryKey();
    void exampleThroughCheck();

private:
    QTemporaryDir m_dir;
    // Counts up before use, so the first file is dovrask-1.conf and no path comes twice in a run.
    int m_files = 0;
    // A new file each time: QSettings keeps what it read of a path.
    QString write(const QByteArray &text)
    {
        const QString path = m_dir.filePath(QStringLiteral("dovrask-%1.conf").arg(++m_files));
        QFile file(path);
        // A short write counts as failure too. It aborts the run, because a helper that returns a
        // path has no way to fail just the calling test.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }
};

// Each expected entry is the problem's key, a colon and its text. As most texts begin with the key
// themselves, it usually stands there twice.
void tst_Settings::problems_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected"); // key: text, for each problem in order

    // A value list with a comma is written in double quotes here, and both comment signs and an
    // empty line are mixed in; none of it may be reported.
    QTest::newRow("a good file") << QByteArray("notifications=false\n[serial]\nport=/dev/ttyUSB0\n[mail]\nstore=imaps://me@mail.example.org\n"
                                               "poll_ms=500\nstart_at=new\nfolder=Commands/Panel\n[acknowledgment]\nrecipient=boss@example.org\n"
                                               "[commands]\nallowed_senders=\"boss@example.org, *\"\n"
                                               "# a comment\n; another\n\n")
                                 << QStringList();
    QTest::newRow("a top-level key under a section")
        << QByteArray("[mail]\nnotifications=false\n")
        << QStringList{"mail/notifications: mail/notifications: not a setting the panel reads, ignored - "
                       "notifications goes at the top of the file, before any [section]"};
    // Two swapped letters are close enough for a suggestion; "frobnicate" further down is near no
    // key and gets none.
    QTest::newRow("misspelt key") << QByteArray("[serial]\nprot=/dev/ttyUSB0\n")
                                  << QStringList{"serial/prot: serial/prot: not a setting the panel reads, ignored - did "
                                                 "you mean serial/port?"};
    // Two keys stand in the unknown section but one problem is expected, so a wrong heading does
    // not bury the user in messages.
    QTest::newRow("misspelt section, named once")
        << QByteArray("[mial]\nstore=x\ntransport=y\n")
        << QStringList{"[mial]: [mial]: not a section the panel reads, its keys are ignored - did you mean [mail]?"};
    QTest::newRow("unknown key, nothing near") << QByteArray("[mail]\nfrobnicate=1\n")
                                               << QStringList{"mail/frobnicate: mail/frobnicate: not a setting the "
                                                              "panel reads, ignored"};
    // Told apart from an ordinary unknown key: the hint points to password_command, and the value
    // is left out of the message.
    QTest::newRow("a password in the file")
        << QByteArray("[mail]\npassword=hunter2\n")
        << QStringList{"mail/password: mail/password: not a setting the panel reads, ignored - a password is never "
                       "read from this file: set mail/password_command"};
    // A line without '=' has no key to be named by, so its number serves: the heading is 1, the
    // port 2, this one 3. Its text is kept back since it might be a secret.
    QTest::newRow("garbage line, its text not repeated")
        << QByteArray("[serial]\nport=/dev/ttyS0\nhunter2\n")
        << QStringList{"line 3: FILE line 3: neither key=value nor [section], ignored"};
    // Without quotes the commas part the value into four pieces. The two malformed ones are each
    // named; the two blank ones at the end are passed over in silence.
    QTest::newRow("malformed senders")
        << QByteArray("[commands]\nallowed_senders=boss@@example..org, not-an-address, ,\n")
        << QStringList{"commands/allowed_senders: commands/allowed_senders: \"boss@@example..org\" is not a mail "
                       "address, left out",
                       "commands/allowed_senders: commands/allowed_senders: \"not-an-address\" is not a mail address, "
                       "left out"};
    QTest::newRow("malformed addresses")
        << QByteArray("[acknowledgment]\nrecipient=not an address\n[mail]\naddress=panel@\n")
        << QStringList{"acknowledgment/recipient: acknowledgment/recipient: \"not an address\" is not a mail address "
                       "(user@example.org) - status cannot be mailed to it",
                       "mail/address: mail/address: \"panel@\" is not a mail address (user@example.org) - "
                       "acknowledgments from it may not be accepted"};
    // The expected order is not that of the file: notifications comes first there and last here. A
    // reader of these rows must follow the order in which the settings are checked.
    QTest::newRow("bad values") << QByteArray("notifications=maybe\n[mail]\nstart_at=last\npoll_ms=fast\n"
                                              "ca_file=/nonexistent/ca.pem\n")
                                << QStringList{"mail/ca_file: mail/ca_file: /nonexistent/ca.pem does not exist - only "
                                               "the system's CA certificates are trusted",
                                               "mail/start_at: mail/start_at: \"last\" is neither first nor new - the "
                                               "walk starts at the first message",
                                               "mail/poll_ms: mail/poll_ms: \"fast\" is not a number of milliseconds - "
                                               "5000 ms it is",
                                               "notifications: notifications: \"maybe\" is neither true nor false - "
                                               "they stay on"};
    // QSettings takes an unquoted comma as a list separator, so the command would fall apart into
    // "cut -d" and "-f2 /run/secret". Hence the advice to quote it.
    QTest::newRow("a comma not in quotes, an unknown sign-in")
        << QByteArray("[mail]\npassword_command=cut -d, -f2 /run/secret\nauth=xoath2\n")
        << QStringList{"mail/password_command: mail/password_command: the value holds a comma: write it in double "
                       "quotes (password_command=\"...\")",
                       "mail/auth: mail/auth: \"xoath2\" is not password, xoauth2 or oauthbearer - signing in with a "
                       "password"};
    // Commented lines that look like settings, with a comma, a slash or leading blanks, must not
    // be taken for keys or for garbage.
    QTest::newRow("commented-out keys")
        << QByteArray("#notifications=false\n[mail]\n#store=maildir:///a, b\n  # poll_ms = 5\n# Default: a = b\n"
                      "#a/b=1\n;auth=x\n[serial]\n#port=/dev/null\n")
        << QStringList();
    // The sign starts a comment at the head of a line only; in the middle it belongs to the key,
    // which is then one letter away from mail/store.
    QTest::newRow("a # inside a key is no comment")
        << QByteArray("[mail]\nst#ore=x\n")
        << QStringList{"mail/st#ore: mail/st#ore: not a setting the panel reads, ignored - did you mean mail/store?"};
    QTest::newRow("a folder that an mbox does not have")
        << QByteArray("[mail]\nstore=mbox:///var/mail/panel\nfolder=Panel\n")
        << QStringList{"mail/folder: mail/folder: an mbox is one folder, \"Panel\" does not apply to "
                       "mbox:///var/mail/panel - the mbox is read"};
    // INBOX is the one folder name an mbox can answer to, so naming it is no mistake, whatever the
    // case.
    QTest::newRow("INBOX of an mbox, in any case") << QByteArray("[mail]\nstore=mbox:///var/mail/panel\nfolder=inbox\n")
                                                   << QStringList();
    QTest::newRow("a folder name with an empty level")
        << QByteArray("[mail]\nstore=maildir:///tmp/Maildir\nfolder=Commands//Panel\n")
        << QStringList{"mail/folder: mail/folder: \"Commands//Panel\" has an empty part between two / - no mail is "
                       "read until it is mended"};
    // A number that is too small is raised to 200 ms, whereas text that is no number falls back to
    // 5000 ms, as in the row of bad values.
    QTest::newRow("too short a tick") << QByteArray("[mail]\npoll_ms=10\n")
                                      << QStringList{"mail/poll_ms: mail/poll_ms: 10 ms is too short - 200 ms it is"};
}

void tst_Settings::problems()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    const QString path = write(file);
    const QSettings store(path, QSettings::IniFormat);
    QList<SettingsProblem> problems;
    Settings::read(store, &problems);
    QStringList found;
    for (const SettingsProblem &problem : problems)
        found << problem.key + QStringLiteral(": ") + QString(problem.text).replace(path, QStringLiteral("FILE"));
    QCOMPARE(found, expected);
    // Checked on each row, so that a message added later cannot give the password away in a place
    // where nobody expected it.
    for (const QString &line : found)
        QVERIFY2(!line.contains(QLatin1String("hunter2")), qPrintable(line));
}

void tst_Settings::values_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("pollMs");
    QTest::addColumn<bool>("startAtNew");
    QTest::addColumn<bool>("notifications");
    QTest::newRow("defaults") << QByteArray() << 5000 << false << true;
    // "off" is taken as well as "false".
    QTest::newRow("set") << QByteArray("notifications=off\n[mail]\npoll_ms=500\nstart_at=new\n") << 500 << true << false;
    // The same mistakes as in problems_data(), seen from the other side: each falls back to its
    // default and does not spoil the rest.
    QTest::newRow("bad values keep defaults") << QByteArray("notifications=maybe\n[mail]\npoll_ms=x\nstart_at=last\n")
                                              << 5000 << false << true;
    // A negative tick is still a number, so it is raised to the 200 ms floor and not replaced by
    // the default.
    QTest::newRow("tick at its shortest") << QByteArray("[mail]\npoll_ms=-5\n") << 200 << false << true;
}

void tst_Settings::values()
{
    QFETCH(QByteArray, file);
    const QSettings store(write(file), QSettings::IniFormat);
    // Read without a list of problems, which is optional: mistakes must be survived even if nobody
    // collects them.
    const Settings settings = Settings::read(store);
    QTEST(settings.pollMs, "pollMs");
    // Compared as true or false, so the table needs no column of the enum's type.
    QTEST(settings.startAt == mail::StartAt::New, "startAtNew");
    QTEST(settings.notifications, "notifications");
}

void tst_Settings::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Action>("action");
    QTest::addColumn<QString>("configFile");
    QTest::addColumn<QString>("error");
    using A = CommandLine::Action;
    QTest::newRow("none") << QStringList{} << A::Run << "" << "";
    QTest::newRow("--help") << QStringList{"--help"} << A::Help << "" << "";
    QTest::newRow("-h") << QStringList{"-h"} << A::Help << "" << "";
    QTest::newRow("--version") << QStringList{"--version"} << A::Version << "" << "";
    QTest::newRow("-v") << QStringList{"-v"} << A::Version << "" << "";
    // The file is accepted as a word of its own or after '=', as the next row has it; there it is
    // combined with --check.
    QTest::newRow("--config") << QStringList{"--config", "/etc/board2.conf"} << A::Run << "/etc/board2.conf" << "";
    QTest::newRow("--config=") << QStringList{"--config=/etc/board2.conf", "--check"} << A::Check << "/etc/board2.conf"
                               << "";
    QTest::newRow("--check") << QStringList{"--check"} << A::Check << "" << "";
    // Options meant for Qt have to be let through, and "offscreen" must be taken as the value of
    // -platform, not reported as a stray argument.
    QTest::newRow("Qt's own options pass") << QStringList{"-platform", "offscreen", "-style=fusion", "-reverse"}
                                           << A::Run << "" << "";
    QTest::newRow("--bogus") << QStringList{"--bogus"} << A::Error << "" << "Unknown option 'bogus'.";
    QTest::newRow("--config without a file") << QStringList{"--config"} << A::Error << ""
                                             << "Missing value after '--config'.";
    QTest::newRow("a stray argument") << QStringList{"status"} << A::Error << "" << "unexpected argument \"status\"";
}

void tst_Settings::commandLine()
{
    QFETCH(QStringList, arguments);
    // The parser takes the first entry for the program's name, so without it the first real
    // argument would go unread.
    arguments.prepend(QStringLiteral("dovrask"));
    const CommandLine line = app::parseCommandLine(arguments);
    QTEST(line.action, "action");
    QTEST(line.configFile, "configFile");
    QTEST(line.error, "error");
    // The help text is filled in for each action, errors included, and is looked at in every row.
    for (const char *option : {"--help", "--version", "--config <file>", "--check", "--switch <n>", "--all <on|off>",
                               "--status"})
        QVERIFY2(line.help.contains(QLatin1String(option)), qPrintable(line.help));
}

void tst_Settings::commandLineForTheRunningPanel_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Action>("action");
    QTest::addColumn<QString>("configFile");
    QTest::addColumn<int>("device");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("error");
    using A = CommandLine::Action;
    QTest::newRow("--switch 2 on") << QStringList{"--switch", "2", "on"} << A::Switch << "" << 2 << true << "";
    QTest::newRow("--switch=4 OFF, another file")
        << QStringList{"--config", "/etc/b.conf", "--switch=4", "OFF"} << A::Switch << "/etc/b.conf" << 4 << false << "";
    QTest::newRow("on or off first") << QStringList{"on", "--switch", "1"} << A::Switch << "" << 1 << true << "";
    QTest::newRow("--all on") << QStringList{"--all", "on"} << A::SwitchAll << "" << 0 << true << "";
    QTest::newRow("--all off") << QStringList{"--all=off"} << A::SwitchAll << "" << 0 << false << "";
    QTest::newRow("--status") << QStringList{"--status", "--config", "b.conf"} << A::Status << "b.conf" << 0 << false
                              << "";
    QTest::newRow("device 5") << QStringList{"--switch", "5", "on"} << A::Error << "" << 5 << false
                              << "--switch: there is no device 5: the devices are 1 to 4";
    QTest::newRow("device 0") << QStringList{"--switch", "0", "off"} << A::Error << "" << 0 << false
                              << "--switch: there is no device 0: the devices are 1 to 4";
    QTest::newRow("not a number") << QStringList{"--switch", "two", "on"} << A::Error << "" << 0 << false
                                  << "--switch: \"two\" is not a device number: the devices are 1 to 4";
    QTest::newRow("neither on nor off") << QStringList{"--switch", "2", "maybe"} << A::Error << "" << 2 << false
                                        << "--switch 2: \"maybe\" is neither on nor off";
    QTest::newRow("on or off missing") << QStringList{"--switch", "2"} << A::Error << "" << 2 << false
                                       << "--switch 2: on or off? (--switch 2 on)";
    QTest::newRow("one more word") << QStringList{"--switch", "2", "on", "now"} << A::Error << "" << 0 << false
                                   << "unexpected argument \"now\"";
    QTest::newRow("two devices") << QStringList{"--switch", "1", "on", "--switch", "2", "off"} << A::Error << "" << 0
                                 << false << "unexpected argument \"off\"";
    QTest::newRow("two devices, each with its state")
        << QStringList{"--switch", "1", "--switch", "2", "on"} << A::Error << "" << 0 << false
        << "--switch: one device at a time (--all switches all four)";
    QTest::newRow("--all without a state") << QStringList{"--all"} << A::Error << "" << 0 << false
                                           << "Missing value after '--all'.";
    QTest::newRow("--all twice") << QStringList{"--all", "on", "--all", "off"} << A::Error << "" << 0 << false
                                 << "--all: \"on off\" is neither on nor off";
    QTest::newRow("--all 3") << QStringList{"--all", "3"} << A::Error << "" << 0 << false
                             << "--all: \"3\" is neither on nor off";
    QTest::newRow("on alone") << QStringList{"on"} << A::Error << "" << 0 << false << "unexpected argument \"on\"";
    QTest::newRow("two at once") << QStringList{"--status", "--all", "on"} << A::Error << "" << 0 << false
                                 << "--check, --switch, --all, --status, --wait and --import-key go one at a time";
    QTest::newRow("--check and --switch") << QStringList{"--check", "--switch", "1", "on"} << A::Error << "" << 1
                                          << false << "--check, --switch, --all, --status, --wait and --import-key go one at a time";
}

void tst_Settings::commandLineForTheRunningPanel()
{
    QFETCH(QStringList, arguments);
    arguments.prepend(QStringLiteral("dovrask"));
    const CommandLine line = app::parseCommandLine(arguments);
    // Compared first: if a row goes wrong, the parser's own message says more than a differing
    // action.
    QTEST(line.error, "error");
    QTEST(line.action, "action");
    QTEST(line.configFile, "configFile");
    if (line.action != CommandLine::Action::Error) {
        QTEST(line.device, "device");
        QTEST(line.on, "on");
    }
    // Status 2 is for a command line that was not understood. For the others it is 0 at this
    // point, as nothing has been carried out yet.
    QCOMPARE(line.exitStatus(), line.action == CommandLine::Action::Error ? 2 : 0);
}

void tst_Settings::commandLineForScripts_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Action>("action");
    QTest::addColumn<int>("device");
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("error");
    using A = CommandLine::Action;
    QTest::newRow("--status --json") << QStringList{"--status", "--json"} << A::Status << 0 << false << true << -1 << "";
    QTest::newRow("--status alone is for people") << QStringList{"--status"} << A::Status << 0 << false << false << -1
                                                  << "";
    QTest::newRow("--wait 2 on") << QStringList{"--wait", "2", "on"} << A::Wait << 2 << true << false << -1 << "";
    QTest::newRow("--wait=4 OFF --timeout 30")
        << QStringList{"--wait=4", "OFF", "--timeout", "30"} << A::Wait << 4 << false << false << 30000 << "";
    QTest::newRow("a timeout of part of a second") << QStringList{"--timeout=0.25", "--wait", "1", "on"} << A::Wait << 1
                                                   << true << false << 250 << "";
    QTest::newRow("a timeout of 0: a look") << QStringList{"--wait", "1", "on", "--timeout", "0"} << A::Wait << 1
                                            << true << false << 0 << "";
    QTest::newRow("--json without --status") << QStringList{"--json"} << A::Error << 0 << false << false << -1
                                             << "--json goes with --status";
    QTest::newRow("--json with --switch") << QStringList{"--switch", "1", "on", "--json"} << A::Error << 0 << false
                                          << false << -1 << "--json goes with --status";
    QTest::newRow("--timeout without --wait") << QStringList{"--switch", "1", "on", "--timeout", "3"} << A::Error << 0
                                              << false << false << -1 << "--timeout goes with --wait";
    QTest::newRow("--wait device 5") << QStringList{"--wait", "5", "on"} << A::Error << 0 << false << false << -1
                                     << "--wait: there is no device 5: the devices are 1 to 4";
    QTest::newRow("--wait without a state") << QStringList{"--wait", "2"} << A::Error << 0 << false << false << -1
                                            << "--wait 2: on or off? (--wait 2 on)";
    QTest::newRow("--wait 2 maybe") << QStringList{"--wait", "2", "maybe"} << A::Error << 0 << false << false << -1
                                    << "--wait 2: \"maybe\" is neither on nor off";
    QTest::newRow("--wait for two devices") << QStringList{"--wait", "1", "--wait", "2", "on"} << A::Error << 0 << false
                                            << false << -1 << "--wait: one device at a time";
    QTest::newRow("--wait and --switch") << QStringList{"--wait", "1", "on", "--switch", "1"} << A::Error << 0 << false
                                         << false << -1
                                         << "--check, --switch, --all, --status, --wait and --import-key go one at a time";
    QTest::newRow("a timeout of no number") << QStringList{"--wait", "1", "on", "--timeout", "soon"} << A::Error << 0
                                            << false << false << -1
                                            << "--timeout: \"soon\" is not a number of seconds from 0 to 604800";
    QTest::newRow("a timeout below 0") << QStringList{"--wait", "1", "on", "--timeout", "-1"} << A::Error << 0 << false
                                       << false << -1
                                       << "--timeout: \"-1\" is not a number of seconds from 0 to 604800";
    QTest::newRow("a timeout of more than a week")
        << QStringList{"--wait", "1", "on", "--timeout", "604801"} << A::Error << 0 << false << false << -1
        << "--timeout: \"604801\" is not a number of seconds from 0 to 604800";
    QTest::newRow("a timeout of nan") << QStringList{"--wait", "1", "on", "--timeout", "nan"} << A::Error << 0 << false
                                      << false << -1
                                      << "--timeout: \"nan\" is not a number of seconds from 0 to 604800";
}

void tst_Settings::commandLineForScripts()
{
    QFETCH(QStringList, arguments);
    arguments.prepend(QStringLiteral("dovrask"));
    const CommandLine line = app::parseCommandLine(arguments);
    QTEST(line.error, "error");
    QTEST(line.action, "action");
    if (line.action == CommandLine::Action::Error)
        return;
    QTEST(line.device, "device");
    QTEST(line.on, "on");
    QTEST(line.json, "json");
    QTEST(line.timeoutMs, "timeoutMs");
    for (const char *option : {"--json", "--wait <n>", "--timeout <seconds>"})
        QVERIFY2(line.help.contains(QLatin1String(option)), qPrintable(line.help));
}

void tst_Settings::programExitStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment"); // NAME=value, besides no display at all
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("outStart");
    QTest::addColumn<QString>("errStart");
    QTest::addColumn<QString>("errHas");
    const QString fix = QStringLiteral(" - start it in a desktop session, or set QT_QPA_PLATFORM=offscreen to run the "
                                       "panel without a window, by mail alone (as its user service does)\n");
    QTest::newRow("--help") << QStringList{"--help"} << QStringList() << 0 << "Usage: dovrask [options]" << "" << "";
    QTest::newRow("--version") << QStringList{"--version"} << QStringList() << 0 << "dovrask " DOVRASK_VERSION "\n"
                               << "" << "";
    QTest::newRow("--bogus") << QStringList{"--bogus"} << QStringList() << 2 << ""
                             << "dovrask: Unknown option 'bogus'." << "";
    QTest::newRow("--wait 9 on") << QStringList{"--wait", "9", "on"} << QStringList() << 2 << ""
                                 << "dovrask: --wait: there is no device 9: the devices are 1 to 4\n" << "";
    QTest::newRow("the panel, no display")
        << QStringList() << QStringList() << 1 << ""
        << "dovrask: no display: neither DISPLAY nor WAYLAND_DISPLAY is set" + fix << "";
    // Qt's own lines come first here: it tried.
    QTest::newRow("the panel, a display that is not there")
        << QStringList() << QStringList{"DISPLAY=:97"} << 1 << "" << ""
        << "\ndovrask: no window can be opened on this display (DISPLAY=:97)" + fix;
    QTest::newRow("the panel, a platform that needs a display")
        << QStringList{"-platform", "xcb"} << QStringList() << 1 << "" << ""
        << "\ndovrask: no window can be opened on this display (the platform given)" + fix;
}

// The real program, without a display: none of these may open a window.
void tst_Settings::programExitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QProcess program;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.remove(QStringLiteral("DISPLAY"));
    variables.remove(QStringLiteral("WAYLAND_DISPLAY"));
    variables.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // As a login session has it: the lock of one panel per settings file lives there.
    const QTemporaryDir runtime;
    variables.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    for (const QString &variable : environment)
        variables.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    program.setProcessEnvironment(variables);
    program.start(QStringLiteral(DOVRASK_PROGRAM), arguments);
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished();
        QFAIL("still running");
    }
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QTEST(program.exitCode(), "status");
    QFETCH(QString, outStart);
    QFETCH(QString, errStart);
    QFETCH(QString, errHas);
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(outStart.isEmpty() ? out.isEmpty() : out.startsWith(outStart), qPrintable(out));
    QVERIFY2(errStart.isEmpty() ? errHas.isEmpty() == err.isEmpty() : err.startsWith(errStart), qPrintable(err));
    QVERIFY2(err.contains(errHas) && !err.contains(QLatin1String("Reinstalling")), qPrintable(err));
    // Bad usage: the fault and where the help is, not the help (cron mails it).
    if (program.exitCode() == 2)
        QCOMPARE(err.section(QLatin1Char('\n'), 1), QStringLiteral("Try dovrask --help for the options.\n"));
}

// The entries of has must begin a line of the log, while those of hasNot may not turn up anywhere
// in it.
void tst_Settings::programLog_data()
{
    QTest::addColumn<QByteArray>("file");  // the settings; "none": no such file; "example": the example
    QTest::addColumn<QStringList>("has");  // starts of lines of the log, FILE for the settings file
    QTest::addColumn<QStringList>("hasNot");
    const QString noDesktop = QStringLiteral("dovrask.app: Desktop notifications off: no desktop to show them on "
                                             "(platform offscreen)");
    const QString notInSettings = QStringLiteral("Desktop notifications off in the settings");
    QTest::newRow("no settings file")
        << QByteArray("none")
        << QStringList{"dovrask.app: settings: FILE does not exist, every setting has its default", noDesktop}
        << QStringList{"settings from", notInSettings};
    // A '#' anywhere in the log would mean that a commented line of the example had been taken for
    // a key.
    QTest::newRow("the example as shipped")
        << QByteArray("example") << QStringList{"dovrask.app: settings from FILE", noDesktop}
        << QStringList{"#", "not a setting", notInSettings};
    // There is no desktop here either, but the user's own choice is the reason to be given, and
    // just that one.
    QTest::newRow("notifications off")
        << QByteArray("notifications=false\n") << QStringList{"dovrask.app: " + notInSettings}
        << QStringList{noDesktop};
    // Opening /dev/null succeeds, so it must be turned down for not being a terminal. An error
    // text taken from the system at that point would read "No error", which hasNot rules out.
    QTest::newRow("/dev/null as the port")
        << QByteArray("[serial]\nport=/dev/null\n")
        << QStringList{"dovrask.serial: serial port /dev/null not open: not a serial device: character device 1,3 is "
                       "no terminal - set serial/port to the board's port (ls -l /dev/serial/by-id/)"}
        << QStringList{"No error"};
}

// The panel started headless, as its user service starts it, until it is up.
void tst_Settings::programLog()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, has);
    QFETCH(QStringList, hasNot);
    QTemporaryDir home;
    // The example is used where it stands in the source tree, not copied, so the log must show
    // that path. The missing file lies in a fresh folder and cannot exist by chance.
    const QString path = file == "none"      ? home.filePath(QStringLiteral("missing.conf"))
                         : file == "example" ? QStringLiteral(DOVRASK_SOURCE_DIR "/data/dovrask.conf.example")
                                             : write(file);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Home, configuration and data folders all point into the temporary one, so the user's own
    // files have no say in the result.
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The lines looked for are logged under dovrask categories, which the session's own rules
    // might have switched off.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dovrask.*=true"));
    // Qt's default pattern puts the category first, and the comparison with line starts depends on
    // it.
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(DOVRASK_PROGRAM), {QStringLiteral("--config"), path});
    QByteArray log;
    // Gathers output piece by piece until the start line is seen. It also stops once the program
    // has ended, so a failed start is reported at once and not after 20 seconds.
    QVERIFY(QTest::qWaitFor([&] {
        program.waitForReadyRead(100);
        log += program.readAllStandardError();
        return log.contains("dovrask.app: started") || program.state() == QProcess::NotRunning;
    }, 20000));
    // Asks the program to end; it has to do so within ten seconds, or the row fails.
    program.terminate();
    QVERIFY(program.waitForFinished(10000));
    // Picks up what was written between the last read and the end.
    log += program.readAllStandardError();
    const QString text = QString::fromLocal8Bit(log);
    QVERIFY2(text.contains(QLatin1String("dovrask.app: started")), qPrintable(text));
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Taken by value, since FILE is replaced in the copy and the row's data stays as it was.
    for (QString start : has) {
        start.replace(QLatin1String("FILE"), path);
        QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.startsWith(start); }),
                 qPrintable(start + QStringLiteral("\nin:\n") + text));
    }
    for (const QString &part : hasNot)
        QVERIFY2(!text.contains(part), qPrintable(part + QStringLiteral("\nin:\n") + text));
}

void tst_Settings::everyKeyIsDocumented_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("form"); // how a key stands there
    // The form includes what follows the key, here the end of the line and in the README the
    // closing mark, so a longer key that begins the same way does not count.
    QTest::newRow("man page") << QStringLiteral(DOVRASK_SOURCE_DIR "/data/dovrask.1") << QStringLiteral(".B %1\n");
    QTest::newRow("README") << QStringLiteral(DOVRASK_SOURCE_DIR "/README.md") << QStringLiteral("| `%1` |");
}

void tst_Settings::everyKeyIsDocumented()
{
    QFETCH(QString, file);
    QFETCH(QString, form);
    QFile text(file);
    QVERIFY(text.open(QIODevice::ReadOnly));
    const QString all = QString::fromUtf8(text.readAll());
    const QStringList keys = Settings::knownKeys();
    // An empty list would pass the loop below without a single check. The floor may stay as keys
    // are added, but has to be lowered if the total falls below it.
    QVERIFY(keys.size() >= 14);
    for (const QString &key : keys)
        QVERIFY2(all.contains(form.arg(key)), qPrintable(key));
}

namespace {

const QString kExample = QStringLiteral(DOVRASK_SOURCE_DIR "/data/dovrask.conf.example");

// A file that cannot be opened gives empty bytes, so a caller has to check for that first, or it
// would test nothing.
QByteArray readExample()
{
    QFile file(kExample);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each key stands in the example, commented out with its default: with the
// comment marks taken away it is a settings file of every key and no other.
void tst_Settings::exampleHoldsEveryKey()
{
    const QByteArray example = readExample();
    QVERIFY(!example.isEmpty());
    QByteArray uncommented;
    int keyLines = 0;
    // Each line is a copy, because its comment mark may be removed.
    for (QByteArray line : example.split('\n')) {
        // The name must follow '#' directly and run up to '='. "#poll_ms=5000" becomes a setting,
        // while prose such as "# Default: a = b" has a blank after the mark and stays a comment.
        // Section headings are not touched, so they have to stand uncommented in the example.
        static const QRegularExpression key(QStringLiteral("^#[a-z_]+="));
        if (key.match(QString::fromUtf8(line)).hasMatch()) {
            line.remove(0, 1);
            ++keyLines;
        }
        uncommented += line + '\n';
    }
    // Had the pattern matched nothing, the comparison below would be about the uncommented keys
    // alone.
    QVERIFY(keyLines > 0);
    const QSettings store(write(uncommented), QSettings::IniFormat);
    // Sorted because the file and the program may list them in different orders. Comparing whole
    // lists fails both for a key missing from the example and for one the panel does not know.
    QStringList keys = store.allKeys(), known = Settings::knownKeys();
    keys.sort();
    known.sort();
    QCOMPARE(keys, known);
}

// The real program on the example as shipped, as the first-run steps copy it.
void tst_Settings::exampleThroughCheck()
{
    QTemporaryDir home;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    // MAIL names the mailbox of whoever runs the test; without it and with an empty home, the
    // result does not hang on their mail.
    environment.remove(QStringLiteral("MAIL"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(DOVRASK_PROGRAM), {QStringLiteral("--config"), kExample, QStringLiteral("--check")});
    // The exit code is not compared, since what a check of port or mail finds depends on the
    // machine; the names of the items do not.
    QVERIFY(program.waitForFinished(30000));
    const QStringList lines = QString::fromLocal8Bit(program.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // With no output at all, the error output is shown as the reason, and first() below is not
    // reached.
    QVERIFY2(!lines.isEmpty(), qPrintable(program.readAllStandardError()));
    // The state fills nine columns, "ok" and seven blanks, and the item's name follows. An "ok"
    // here means the shipped example was read without a complaint.
    QCOMPARE(lines.first(), QStringLiteral("ok       settings                   ") + kExample);
    // Past the settings line, only the items checked on every file.
    static const QStringList items{"serial/port", "certificates", "mail/store", "mail/transport",
                                   "commands/allowed_senders", "acknowledgment/recipient"};
    // Skips the nine columns of the state and takes the word up to the next blank. A line about
    // some other key would mean that the example sets something the check had to remark on.
    for (const QString &line : lines.mid(1))
        QVERIFY2(items.contains(line.mid(9).section(QLatin1Char(' '), 0, 0)), qPrintable(line));
}

// The panel runs as a separate process in these tests, so the test itself needs no display.
QTEST_GUILESS_MAIN(tst_Settings)
#include "tst_settings.moc"
