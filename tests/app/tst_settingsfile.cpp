// A settings file that is no settings file: a FIFO, a directory, a loop of
// links, megabytes of junk. Each is named in one problem, every setting
// keeps its default, and the start goes on at once.

#include "app/logging.h"
#include "app/settings.h"
#include "app/settingsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using app::Settings;
using app::SettingsFile;
using app::SettingsProblem;

class tst_SettingsFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refused_data();
    void refused();
    void readThroughALink();
    void usualPathIsQSettingsOwn();
    void controlBytesShownEscaped_data();
    void controlBytesShownEscaped();
    void problemsOfAFullFile_data();
    void problemsOfAFullFile();
    void programGoesOnAtOnce_data();
    void programGoesOnAtOnce();

private:
    QTemporaryDir m_dir;
    int m_files = 0;
    // What `kind` names, made in the test's directory: its path.
    QString make(const QByteArray &kind)
    {
        const QString path = m_dir.filePath(QStringLiteral("dovrask-%1.conf").arg(++m_files));
        const QByteArray name = QFile::encodeName(path);
        if (kind == "fifo")
            ::mkfifo(name.constData(), 0600);
        else if (kind == "directory")
            ::mkdir(name.constData(), 0700);
        else if (kind == "loop")
            QFile::link(path, path);
        else if (kind == "link to nothing")
            QFile::link(m_dir.filePath(QStringLiteral("nothing")), path);
        else
            write(path, kind);
        return path;
    }
    static void write(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
    }
    // Ten megabytes of lines of junk, as a file gone wrong holds them.
    static QByteArray junk() { return QByteArray(99, 'x').append('\n').repeated(100 * 1000); }
};

void tst_SettingsFile::refused_data()
{
    QTest::addColumn<QByteArray>("kind"); // a file's text, or what else stands there
    QTest::addColumn<QString>("what");    // the refusal after the path
    const QString defaults = QStringLiteral(" - not read, every setting has its default");
    QTest::newRow("a FIFO") << QByteArray("fifo") << "is a FIFO" + defaults;
    QTest::newRow("a directory") << QByteArray("directory") << "is a directory" + defaults;
    QTest::newRow("a loop of links") << QByteArray("loop") << "is a loop of symbolic links" + defaults;
    QTest::newRow("a link to nothing") << QByteArray("link to nothing")
                                       << "is a symbolic link to DIR/nothing, which does not exist" + defaults;
    QTest::newRow("ten megabytes of junk")
        << junk() << "is 10000000 bytes long, more than the 64 KiB a settings file may hold" + defaults;
    QTest::newRow("one byte too many")
        << QByteArray("[mail]\npoll_ms=500\n").append(QByteArray(SettingsFile::kMaxBytes - 18, ' '))
        << "is 65537 bytes long, more than the 64 KiB a settings file may hold" + defaults;
    QTest::newRow("one line too many")
        << QByteArray("[mail]\npoll_ms=500\n").append(QByteArray(SettingsFile::kMaxLines - 1, '\n'))
        << "holds more than the 1000 lines a settings file may hold" + defaults;
}

void tst_SettingsFile::refused()
{
    QFETCH(QByteArray, kind);
    QFETCH(QString, what);
    const QString path = make(kind);
    const SettingsFile file(path);
    QCOMPARE(file.state(), SettingsFile::State::Refused);
    QCOMPARE(file.store(), nullptr);
    QCOMPARE(file.refusal(), path + QLatin1Char(' ') + QString(what).replace(QLatin1String("DIR"), m_dir.path()));
    QList<SettingsProblem> problems;
    const Settings settings = Settings::read(file, &problems);
    QCOMPARE(problems.size(), 1);
    QCOMPARE(problems[0].key, QStringLiteral("settings"));
    QCOMPARE(problems[0].text, file.refusal());
    QCOMPARE(settings.pollMs, Settings::kDefaultPollMs);
}

void tst_SettingsFile::readThroughALink()
{
    const QString target = make("[mail]\npoll_ms=500\n");
    const QString link = m_dir.filePath(QStringLiteral("linked.conf"));
    QVERIFY(QFile::link(target, link));
    const SettingsFile file(link);
    QCOMPARE(file.state(), SettingsFile::State::Read);
    QCOMPARE(Settings::read(file).pollMs, 500);
    QCOMPARE(SettingsFile(m_dir.filePath(QStringLiteral("missing.conf"))).state(), SettingsFile::State::Missing);
}

void tst_SettingsFile::usualPathIsQSettingsOwn()
{
    QCoreApplication::setOrganizationName(QStringLiteral("dovrask"));
    QCoreApplication::setApplicationName(QStringLiteral("dovrask"));
    QCOMPARE(SettingsFile::usualPath(), QSettings().fileName());
    QCOMPARE(SettingsFile().path(), QSettings().fileName());
}

void tst_SettingsFile::controlBytesShownEscaped_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("port"); // serial/port as read
    const QString usual = Settings::kDefaultSerialPort;
    QTest::newRow("a NUL in a value")
        << QByteArray("[mail]\nstart_at=ne\0w and more\n", 30)
        << "mail/start_at: \"ne\\x00w and more\" holds a control character - the setting keeps its default" << usual;
    QTest::newRow("an escape sequence and a line break")
        << QByteArray("[mail]\nstart_at=\"a\x1b[2J\\nb\"\n")
        << "mail/start_at: \"a\\x1b[2J\\x0ab\" holds a control character - the setting keeps its default" << usual;
    QTest::newRow("an escape sequence in the port")
        << QByteArray("[serial]\nport=/dev/tty\x1b[2JUSB0\n")
        << "serial/port: \"/dev/tty\\x1b[2JUSB0\" holds a control character - the setting keeps its default" << usual;
    QTest::newRow("a tab is no control here")
        << QByteArray("[serial]\nport=\"/dev/ttyUSB0\t\"\n[mail]\nstart_at=last\n")
        << "mail/start_at: \"last\" is neither first nor new - the walk starts at the first message" << "/dev/ttyUSB0\t";
    // No other folder is read in its place.
    QTest::newRow("a NUL in the folder")
        << QByteArray("[mail]\nfolder=Pa\0nel\n", 22)
        << "mail/folder: \"Pa\\x00nel\" holds a control character - no mail is read until it is mended" << usual;
    QTest::newRow("a NUL in a key")
        << QByteArray("[mail]\nsto\0re=x\n", 16)
        << "mail/sto\\x00re: not a setting the panel reads, ignored - did you mean mail/store?" << usual;
    QTest::newRow("a right-to-left mark")
        << QByteArray("[mail]\nstart_at=\xe2\x80\x8fwen\n")
        << "mail/start_at: \"\\u{200f}wen\" is neither first nor new - the walk starts at the first message" << usual;
}

void tst_SettingsFile::controlBytesShownEscaped()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    QList<SettingsProblem> problems;
    const Settings settings = Settings::read(SettingsFile(make(file)), &problems);
    QStringList texts;
    for (const SettingsProblem &problem : problems)
        texts << problem.text;
    QVERIFY2(texts.contains(expected), qPrintable(texts.join(QLatin1Char('\n'))));
    QTEST(settings.serialPort, "port");
    QCOMPARE(app::escaped(QStringLiteral("tab\there, \u00e9t\u00e9 stays")), QStringLiteral("tab\\x09here, \u00e9t\u00e9 stays"));
}

void tst_SettingsFile::problemsOfAFullFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected"); // the last problems
    QTest::newRow("one key a thousand times")
        << QByteArray("[mail]\n").append(QByteArray("poll_ms=x\n").repeated(SettingsFile::kMaxLines - 1))
        << QStringList{"mail/poll_ms: \"x\" is not a number of milliseconds - 5000 ms it is"};
    QTest::newRow("one sender five thousand times")
        << QByteArray("[commands]\nallowed_senders=\"").append(QByteArray("nobody, ").repeated(5000)).append("\"\n")
        << QStringList{"commands/allowed_senders: \"nobody\" is not a mail address, left out"};
    QTest::newRow("a thousand lines of junk")
        << QByteArray("junk\n").repeated(SettingsFile::kMaxLines)
        << QStringList{"FILE line 30: neither key=value nor [section], ignored",
                       "970 more problems not listed - mend the ones above first"};
}

// The file's bounds bound the problems too: told once each, a screenful at most.
void tst_SettingsFile::problemsOfAFullFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    const QString path = make(file);
    QList<SettingsProblem> problems;
    Settings::read(SettingsFile(path), &problems);
    QStringList last;
    for (qsizetype i = std::max<qsizetype>(0, problems.size() - expected.size()); i < problems.size(); ++i)
        last << QString(problems[i].text).replace(path, QStringLiteral("FILE"));
    QCOMPARE(last, expected);
    QVERIFY(problems.size() <= 31);
    if (expected.size() == 1)
        QCOMPARE(problems.size(), 1);
}

void tst_SettingsFile::programGoesOnAtOnce_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QStringList>("arguments"); // before --config FILE
    QTest::addColumn<QString>("has");           // FILE for the file's path
    QTest::addColumn<bool>("usual");            // the usual file, without --config
    const QString fifo = QStringLiteral("FILE is a FIFO - not read, every setting has its default");
    QTest::newRow("--check, a FIFO") << QByteArray("fifo") << QStringList{"--check"}
                                     << "PROBLEM  settings                   " + fifo << false;
    QTest::newRow("the panel, a FIFO") << QByteArray("fifo") << QStringList() << "dovrask.app: " + fifo << false;
    // The panel's identity comes from the usual file's name, never its contents.
    QTest::newRow("--check, the usual file a FIFO")
        << QByteArray("fifo") << QStringList{"--check"} << "PROBLEM  settings                   " + fifo << true;
    QTest::newRow("the panel, the usual file a FIFO")
        << QByteArray("fifo") << QStringList() << "dovrask.app: " + fifo << true;
    QTest::newRow("the panel, ten megabytes of junk")
        << junk() << QStringList()
        << "dovrask.app: FILE is 10000000 bytes long, more than the 64 KiB a settings file may hold - not read, every "
           "setting has its default"
        << false;
}

// The real program, headless: it starts with the defaults, without waiting.
void tst_SettingsFile::programGoesOnAtOnce()
{
    QFETCH(QByteArray, kind);
    QFETCH(QStringList, arguments);
    QFETCH(QString, has);
    QFETCH(bool, usual);
    const QTemporaryDir home;
    QString path;
    if (usual) {
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral(".config/dovrask")));
        path = home.filePath(QStringLiteral(".config/dovrask/dovrask.conf"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        path = make(kind);
        arguments << QStringLiteral("--config") << path;
    }
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dovrask.*=true"));
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(DOVRASK_PROGRAM), arguments);
    QByteArray log;
    const bool up = QTest::qWaitFor([&] {
        program.waitForReadyRead(100);
        log += program.readAll();
        return log.contains("dovrask.app: started") || program.state() == QProcess::NotRunning;
    }, 20000);
    program.kill();
    program.waitForFinished();
    log += program.readAll();
    QVERIFY2(up, log.constData());
    has.replace(QLatin1String("FILE"), path);
    QVERIFY2(QString::fromLocal8Bit(log).split(QLatin1Char('\n')).contains(has), log.constData());
}

QTEST_GUILESS_MAIN(tst_SettingsFile)
#include "tst_settingsfile.moc"
