// One panel per settings file: every way of naming one file gives one bus
// name and one lock; two files give two. The lock holds against a second
// taker and is let go with its holder.

#include "app/panelidentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using app::PanelIdentity;
using app::PanelLock;

// Lets an Outcome travel in the QVariant-backed columns that lock_data() fills and lock() fetches.
Q_DECLARE_METATYPE(PanelLock::Outcome)

namespace {

// A well-known name as the bus takes it: dot-separated elements of
// letters, digits and '_' (not starting with a digit), at most 255 bytes.
bool isValidBusName(const QString &name)
{
    // The hyphen passes here too, so it is the exact pattern in each busName row, not this check,
    // that shows a hyphen being turned into '_'.
    static const QRegularExpression element(QStringLiteral("^[A-Za-z_][A-Za-z0-9_-]*$"));
    const QStringList elements = name.split(QLatin1Char('.'));
    // size() counts UTF-16 units, which equal bytes once the loop below has shown each element to
    // be plain ASCII. A name without a dot gives one element and fails here.
    if (name.size() > 255 || elements.size() < 2)
        return false;
    // split() keeps empty parts, so "a..b" yields an empty element; the pattern wants at least one
    // character and turns it down.
    for (const QString &part : elements)
        if (!element.match(part).hasMatch())
            return false;
    return true;
}

} // namespace

class tst_PanelIdentity : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void busName_data();
    void busName();
    void lock_data();
    void lock();
    void lockIsHeldAcrossProcesses();
    void lockIsNotLeftToChildren();
    void holderThatGaveNoId_data();
    void holderThatGaveNoId();
    void runtimeDirectory_data();
    void runtimeDirectory();
    void localBusAddress_data();
    void localBusAddress();

private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }
};

// Runs before the other tests and sets the names and XDG folders first, since the expected bus
// names and lock paths are built on them.
void tst_PanelIdentity::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QCoreApplication::setOrganizationName(QStringLiteral("dovrask"));
    QCoreApplication::setApplicationName(QStringLiteral("dovrask"));
    qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", path(QStringLiteral("run")).toUtf8());
    for (const char *folder : {"config/dovrask", "run", "boards/a", "boards/b", "elsewhere"})
        QVERIFY(QDir().mkpath(path(QString::fromLatin1(folder))));
    // An XDG runtime folder is meant for its owner alone, while mkpath() leaves the rights to the
    // umask.
    QVERIFY(QFile::setPermissions(path(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                   | QFileDevice::ExeOwner));
    for (const char *file : {"config/dovrask/dovrask.conf", "boards/a/board.conf", "boards/b/board.conf"}) {
        QFile settings(path(QString::fromLatin1(file)));
        QVERIFY(settings.open(QIODevice::WriteOnly));
    }
    // One link stands for the file itself and one for a folder above it, so resolving just the
    // last part of a path would not be enough to pass both rows.
    QVERIFY(QFile::link(path(QStringLiteral("boards/a/board.conf")), path(QStringLiteral("elsewhere/link.conf"))));
    QVERIFY(QFile::link(path(QStringLiteral("config/dovrask")), path(QStringLiteral("elsewhere/folder"))));
    // Relative paths in the rows start at boards: "a/../a/board.conf" is boards/a/board.conf.
    QVERIFY(QDir::setCurrent(path(QStringLiteral("boards"))));
}

void tst_PanelIdentity::busName_data()
{
    QTest::addColumn<QString>("first");  // as --config gives it; empty: the usual file
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");
    QTest::addColumn<QString>("firstName"); // a pattern
    QTest::addColumn<bool>("usual"); // the first is the usual file

    const QString usual = path(QStringLiteral("config/dovrask/dovrask.conf"));
    const QString board = path(QStringLiteral("boards/a/board.conf"));
    const QString hash = QStringLiteral("[0-9a-f]{8}");
    // The usual file's name too comes from its full path: another account's
    // or container's usual file, on the same bus, is another panel.
    QTest::newRow("the usual file, named or not")
        << QString() << usual << true << "org\\.example\\.dovrask\\.dovrask_" + hash << true;
    QTest::newRow("the usual file through a linked folder")
        << QString() << path(QStringLiteral("elsewhere/folder/dovrask.conf")) << true
        << "org\\.example\\.dovrask\\.dovrask_" + hash << true;
    QTest::newRow("a file of the usual name elsewhere")
        << QString() << path(QStringLiteral("boards/a/dovrask.conf")) << false
        << "org\\.example\\.dovrask\\.dovrask_" + hash << true;
    QTest::newRow("another file") << board << QString() << false << "org\\.example\\.dovrask\\.board_" + hash << false;
    QTest::newRow("a relative path") << board << QStringLiteral("a/../a/board.conf") << true
                                     << "org\\.example\\.dovrask\\.board_" + hash << false;
    QTest::newRow("a link to the file") << board << path(QStringLiteral("elsewhere/link.conf")) << true
                                        << "org\\.example\\.dovrask\\.board_" + hash << false;
    QTest::newRow("the same name in another folder")
        << board << path(QStringLiteral("boards/b/board.conf")) << false << "org\\.example\\.dovrask\\.board_" + hash
        << false;
    QTest::newRow("a file not there yet, by two paths")
        << path(QStringLiteral("boards/new.conf")) << QStringLiteral("a/../new.conf") << true
        << "org\\.example\\.dovrask\\.new_" + hash << false;
    QTest::newRow("characters a bus name cannot hold")
        << path(QStringLiteral("boards/2 Boards-\u00fc.v2.conf")) << board << false
        << "org\\.example\\.dovrask\\._2_Boards___v2_" + hash << false;
    QTest::newRow("a very long name")
        << path(QStringLiteral("boards/") + QString(200, QLatin1Char('x')) + QStringLiteral(".conf")) << board << false
        << "org\\.example\\.dovrask\\.x{40}_" + hash << false;
}

void tst_PanelIdentity::busName()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);
    QFETCH(QString, firstName);

    const PanelIdentity one = PanelIdentity::of(first);
    const PanelIdentity two = PanelIdentity::of(second);
    QVERIFY2(QRegularExpression(QLatin1Char('^') + firstName + QLatin1Char('$')).match(one.busName).hasMatch(),
             qPrintable(one.busName));
    QVERIFY2(isValidBusName(one.busName), qPrintable(one.busName));
    QCOMPARE(one.busName == two.busName, same);
    QCOMPARE(one.lockFile == two.lockFile, same);
    QCOMPARE(one.settingsFile == two.settingsFile, same);
    QVERIFY(QDir::isAbsolutePath(one.settingsFile));
    QCOMPARE(one.lockFile, path(QStringLiteral("run/dovrask/")) + one.busName + QStringLiteral(".lock"));
    QTEST(one.usual, "usual");
}

void tst_PanelIdentity::lock_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<PanelLock::Outcome>("first");
    QTest::addColumn<PanelLock::Outcome>("second"); // while the first is held
    QTest::addColumn<PanelLock::Outcome>("third");  // after the first is let go
    using O = PanelLock::Outcome;
    // The empty setup leaves even the folder missing, so take() has to create it before it can
    // lock.
    QTest::newRow("one holder at a time") << "" << O::Taken << O::Held << O::Taken;
    QTest::newRow("a lock file left behind by a dead holder") << "stale" << O::Taken << O::Held << O::Taken;
    QTest::newRow("the folder a link elsewhere") << "linked folder" << O::Failed << O::Failed << O::Failed;
    QTest::newRow("the folder another user's") << "foreign folder" << O::Failed << O::Failed << O::Failed;
    QTest::newRow("the lock file a link") << "linked file" << O::Failed << O::Failed << O::Failed;
}

void tst_PanelIdentity::lock()
{
    QFETCH(QString, setup);
    QTemporaryDir run;
    QString folder = run.filePath(QStringLiteral("dovrask"));
    QString file = folder + QStringLiteral("/org.example.dovrask.lock");
    if (setup == QLatin1String("linked folder")) {
        QVERIFY(QDir().mkpath(run.filePath(QStringLiteral("target"))));
        QVERIFY(QFile::link(run.filePath(QStringLiteral("target")), folder));
    } else if (setup == QLatin1String("foreign folder") && ::getuid() == 0) {
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), ::getuid() + 1, ::getgid()), 0);
    } else if (setup == QLatin1String("foreign folder")) {
        // Only root gives a folder away; /tmp is root's, and anyone may write in it.
        folder = QStringLiteral("/tmp");
        file = folder + QStringLiteral("/org.example.dovrask.%1.lock").arg(::getpid());
        if (QFileInfo(folder).ownerId() == ::getuid())
            QSKIP("no folder of another user's to try: only root can give one away");
    } else if (setup == QLatin1String("linked file")) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(run.filePath(QStringLiteral("elsewhere")), file));
    } else if (setup == QLatin1String("stale")) {
        QVERIFY(QDir().mkpath(folder));
        QFile left(file);
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.write("999999\n");
    }
    // A lock wrongly taken in /tmp is not left there.
    const auto tidy = qScopeGuard([&] {
        if (folder == QLatin1String("/tmp"))
            QFile::remove(file);
    });

    auto first = std::make_unique<PanelLock>(file);
    QTEST(first->take(), "first");
    const bool held = first->error().isEmpty();
    QCOMPARE(PanelLock::holderOf(file), held ? qint64(::getpid()) : 0);
    PanelLock second(file);
    QTEST(second.take(), "second");
    if (held)
        QCOMPARE(second.holder(), qint64(::getpid()));
    else
        QVERIFY2(second.error().contains(folder), qPrintable(second.error()));
    first.reset();
    QCOMPARE(PanelLock::holderOf(file), 0);
    PanelLock third(file);
    QTEST(third.take(), "third");
}

// A child process takes the lock and waits; the lock is seen held, with the
// child's id, and free again once the child is gone, killed or not.
void tst_PanelIdentity::lockIsHeldAcrossProcesses()
{
    QTemporaryDir run;
    const QString file = run.filePath(QStringLiteral("dovrask/org.example.dovrask.lock"));
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child stays inside this block: it must not return into the test framework and run the
    // remaining tests a second time.
    if (child == 0) {
        PanelLock lock(file);
        const char taken = lock.take() == PanelLock::Outcome::Taken ? 'y' : 'n';
        // Written after take(), so the parent's read doubles as the signal that the attempt is
        // over and the answer is known.
        [[maybe_unused]] const ssize_t written = ::write(ready[1], &taken, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char taken = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file and a
    // result of 0 here, not an endless wait.
    QCOMPARE(::read(ready[0], &taken, 1), ssize_t(1));
    ::close(ready[0]);
    QCOMPARE(taken, 'y');
    QCOMPARE(PanelLock::holderOf(file), qint64(child));
    PanelLock mine(file);
    QCOMPARE(mine.take(), PanelLock::Outcome::Held);
    QCOMPARE(mine.holder(), qint64(child));
    ::kill(child, SIGKILL);
    // The kill is only a request. Waiting for the child makes sure its descriptors are closed, and
    // its lock with them, before the file is asked again.
    QCOMPARE(::waitpid(child, nullptr, 0), child);
    QCOMPARE(PanelLock::holderOf(file), 0);
    PanelLock after(file);
    QCOMPARE(after.take(), PanelLock::Outcome::Taken);
}

// The panel runs sendmail and password commands; one that outlives it
// must not keep the next panel from starting.
void tst_PanelIdentity::lockIsNotLeftToChildren()
{
    QTemporaryDir run;
    const QString file = run.filePath(QStringLiteral("dovrask/org.example.dovrask.lock"));
    auto lock = std::make_unique<PanelLock>(file);
    QCOMPARE(lock->take(), PanelLock::Outcome::Taken);
    QProcess child;
    // A started program inherits descriptors not marked close-on-exec, and a lock tied to the open
    // file would live on in it. The 60 seconds keep it running past the checks below.
    child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(child.waitForStarted());
    lock.reset();
    QCOMPARE(PanelLock::holderOf(file), 0);
    PanelLock next(file);
    QCOMPARE(next.take(), PanelLock::Outcome::Taken);
    child.kill();
    child.waitForFinished();
}

void tst_PanelIdentity::holderThatGaveNoId_data()
{
    QTest::addColumn<bool>("wholeFile"); // as an earlier version locks it, its id written
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("holder"); // 0: not known
    QTest::newRow("the file empty") << false << QByteArray() << qint64(0);
    // A start that took the lock and has not yet written its id: what the
    // file holds is an earlier holder's, gone.
    QTest::newRow("the id of a holder gone before it") << false << QByteArray("999999\n") << qint64(0);
    QTest::newRow("all of it locked, the file empty") << true << QByteArray() << qint64(0);
    QTest::newRow("all of it locked, with its id") << true << QByteArray("4242\n") << qint64(4242);
}

// Held, but the file names nobody (yet): still held, and nobody named.
void tst_PanelIdentity::holderThatGaveNoId()
{
    QFETCH(bool, wholeFile);
    QFETCH(QByteArray, content);
    QFETCH(qint64, holder);
    QTemporaryDir run;
    QVERIFY(QDir().mkpath(run.filePath(QStringLiteral("dovrask"))));
    const QString file = run.filePath(QStringLiteral("dovrask/org.example.dovrask.lock"));
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
    flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = wholeFile ? 0 : 1;
    QCOMPARE(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    QVERIFY(PanelLock::isHeld(file));
    QCOMPARE(PanelLock::holderOf(file), holder == 0 ? -1 : holder);
    PanelLock mine(file);
    QCOMPARE(mine.take(), PanelLock::Outcome::Held);
    QCOMPARE(mine.holder(), holder);
    ::close(fd);
    QVERIFY(!PanelLock::isHeld(file));
    QCOMPARE(PanelLock::holderOf(file), 0);
}

void tst_PanelIdentity::runtimeDirectory_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("used"); // $XDG_RUNTIME_DIR is used
    QTest::newRow("private") << "0700" << true;
    QTest::newRow("unset") << "unset" << false;
    QTest::newRow("missing: made, as Qt makes it") << "missing" << true;
    QTest::newRow("missing where it cannot be made") << "unmakeable" << false;
    QTest::newRow("shared, mode 1777") << "1777" << false;
    QTest::newRow("readable by others") << "0755" << false;
    QTest::newRow("another user's") << "foreign" << false;
    QTest::newRow("a link to a private folder") << "link" << false;
    QTest::newRow("not private, nor the fallback") << "fallback foreign" << false;
}

// Two panels on one file must meet in one private folder, or the lock keeps
// nothing off: a runtime directory that is missing, shared or someone
// else's is left for a private folder of the user's own.
void tst_PanelIdentity::runtimeDirectory()
{
    QFETCH(QString, setup);
    QFETCH(bool, used);
    QTemporaryDir dir;
    QVERIFY(QFile(dir.filePath(QStringLiteral("file"))).open(QIODevice::WriteOnly));
    QString runtime = dir.filePath(setup == QLatin1String("unmakeable") ? QStringLiteral("file/run")
                                                                          : QStringLiteral("run"));
    // Without root no folder can be given away: root's own home stands in
    // for another user's runtime folder.
    const bool withoutRoot = ::geteuid() != 0;
    if (withoutRoot && setup == QLatin1String("fallback foreign"))
        QSKIP("giving a folder to another user needs root");
    if (withoutRoot && setup == QLatin1String("foreign")) {
        if (QFileInfo(QStringLiteral("/root")).ownerId() == ::getuid() || !QFileInfo::exists(QStringLiteral("/root")))
            QSKIP("no folder of another user at hand (run as root, or where /root is root's)");
        runtime = QStringLiteral("/root");
    }
    const QByteArray before = qgetenv("XDG_RUNTIME_DIR"), tmp = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", before);
        if (tmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmp);
    });
    qputenv("TMPDIR", dir.filePath(QStringLiteral("tmp")).toUtf8());
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("tmp"))));
    const QByteArray encoded = QFile::encodeName(runtime);
    const bool given = withoutRoot && setup == QLatin1String("foreign");
    if (!given && setup != QLatin1String("missing") && setup != QLatin1String("unmakeable")
        && setup != QLatin1String("link"))
        QCOMPARE(::mkdir(encoded.constData(), 0700), 0);
    if (setup == QLatin1String("1777"))
        QCOMPARE(::chmod(encoded.constData(), 01777), 0);
    else if (setup == QLatin1String("0755"))
        QCOMPARE(::chmod(encoded.constData(), 0755), 0);
    else if (setup == QLatin1String("foreign") && !given)
        QCOMPARE(::chown(encoded.constData(), ::getuid() + 1, ::getgid()), 0);
    else if (setup == QLatin1String("link")) {
        QCOMPARE(::mkdir(QFile::encodeName(dir.filePath(QStringLiteral("private"))).constData(), 0700), 0);
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("private")), runtime));
    } else if (setup == QLatin1String("fallback foreign")) {
        QCOMPARE(::chmod(encoded.constData(), 01777), 0);
        const QByteArray squatted = QFile::encodeName(dir.filePath(QStringLiteral("tmp/dovrask-runtime-%1").arg(::getuid())));
        QCOMPARE(::mkdir(squatted.constData(), 0700), 0);
        QCOMPARE(::chown(squatted.constData(), ::getuid() + 1, ::getgid()), 0);
    }
    if (setup == QLatin1String("unset"))
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", encoded);

    const QString system = QStringLiteral("/run/user/%1").arg(::getuid());
    const QFileInfo systemInfo(system);
    const bool systemPrivate = systemInfo.isDir() && !systemInfo.isSymLink() && systemInfo.ownerId() == ::getuid()
                               && systemInfo.permissions() == (QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                               | QFileDevice::ExeOwner | QFileDevice::ReadUser
                                                               | QFileDevice::WriteUser | QFileDevice::ExeUser);
    if (setup == QLatin1String("fallback foreign") && systemPrivate)
        QSKIP("this machine has a private /run/user folder: it comes before the temporary one");
    QString expected = used ? runtime
                            : (systemPrivate ? system : dir.filePath(QStringLiteral("tmp/dovrask-runtime-%1").arg(::getuid())));
    if (setup == QLatin1String("fallback foreign"))
        expected.clear();
    QCOMPARE(app::userRuntimeDirectory(), expected);
    QCOMPARE(app::userRuntimeDirectory(), expected); // the same for the next start

    const PanelIdentity identity = PanelIdentity::of(path(QStringLiteral("boards/a/board.conf")));
    PanelLock lock(identity.lockFile);
    if (expected.isEmpty()) {
        QCOMPARE(lock.take(), PanelLock::Outcome::Failed);
        QVERIFY2(lock.error().contains(QLatin1String("no private runtime directory")), qPrintable(lock.error()));
        return;
    }
    QVERIFY(identity.lockFile.startsWith(expected + QStringLiteral("/dovrask/")));
    QCOMPARE(lock.take(), PanelLock::Outcome::Taken);
    const QFileInfo folder(expected);
    QCOMPARE(folder.ownerId(), ::getuid());
    QCOMPARE(folder.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther
                                     | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup),
             QFileDevice::Permissions());
    PanelLock second(PanelIdentity::of(path(QStringLiteral("boards/a/board.conf"))).lockFile);
    QCOMPARE(second.take(), PanelLock::Outcome::Held);
}

void tst_PanelIdentity::localBusAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("local");
    QTest::newRow("unset: the bus's default socket") << "" << true;
    QTest::newRow("a socket path") << "unix:path=/run/user/1000/bus" << true;
    QTest::newRow("an abstract socket, a guid") << "unix:abstract=/tmp/dbus-x,guid=0123" << true;
    QTest::newRow("launched on demand") << "autolaunch:" << true;
    QTest::newRow("tcp") << "tcp:host=192.0.2.7,port=5555" << false;
    // The host is this very machine, yet the row expects false: the transport decides, not the
    // host it names.
    QTest::newRow("nonce-tcp") << "nonce-tcp:host=127.0.0.1,port=5555,noncefile=/tmp/n" << false;
    QTest::newRow("a program in between (ssh)") << "unixexec:path=/usr/bin/ssh,argv1=host" << false;
    // A bus address may be a list parted by ';', and one entry that leaves the machine makes the
    // whole list not local.
    QTest::newRow("a socket, then tcp") << "unix:path=/run/user/1000/bus;tcp:host=192.0.2.7,port=1" << false;
}

void tst_PanelIdentity::localBusAddress()
{
    QFETCH(QString, address);
    QTEST(app::isLocalBusAddress(address), "local");
}

// No display is needed, but QProcess wants an application object, which this main function
// supplies.
QTEST_GUILESS_MAIN(tst_PanelIdentity)
#include "tst_panelidentity.moc"
