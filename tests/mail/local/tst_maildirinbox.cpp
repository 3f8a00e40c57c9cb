// The inbox on a Maildir with things in new/ that no delivery agent writes
// (a FIFO, a device, links, another user's file): each is passed over at
// once without being read, and the message behind it is read.

#include "mail/mailclient.h"
#include "mail/local/maildirinbox.h"
#include "mail/message/textpart.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace mail;
using namespace std::chrono_literals;

namespace {

// Puts things that are not plain mail into a temporary Maildir and checks that the inbox refuses
// each one quickly and still reads the messages around it. Fixture builds the directory and plants
// the odd thing, and bounded() runs the inbox on a second thread so that a read that hangs shows
// up as a failure. Later tests swap, move or remove files behind the inbox's back, drive the mail
// client over the same directory, and map folder names to subdirectories. Rows that give files to
// this uid or make device nodes need root and are skipped without it.
constexpr uid_t kNobody = 65534;
// The line between prompt and waiting, in milliseconds. The time limits in the tests below are
// chosen around it, so a change here must be checked against them.
constexpr int kPromptMs = 2000;

// The subject is also each message's mark: the tests tell by it which file was read. Lines end in
// a bare newline, as they do in files on disk.
QByteArray commandMail(const QByteArray &subject)
{
    return "From: boss@example.org\nTo: panel@example.org\nSubject: " + subject + "\n\nbody of " + subject + "\n";
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // True only when every byte was taken. An existing file is emptied first, and the file is
    // closed on return.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// A file only another user may read, with a command the panel must not obey.
bool writeOthersFile(const QString &path)
{
    // The mode is set while the file still belongs to the caller. Run as root the test could read
    // it in spite of 0600, so the inbox has to refuse it by its owner and cannot count on a
    // failing open.
    const QByteArray name = QFile::encodeName(path);
    return writeFile(path, commandMail("device3 on")) && ::chmod(name.constData(), 0600) == 0
           && ::chown(name.constData(), kNobody, kNobody) == 0;
}

// Fifo, LinkToZero and LinkToTerminal can be planted by any user; the other three need root. The
// FIFO and the terminal would make a reader wait, and /dev/zero would never end.
enum class Planted { Fifo, LinkToZero, LinkToTerminal, Device, HardLinkToOthers, LinkToOthers };

// A Maildir with a command mail, the planted thing and another command
// mail, in that order of arrival.
class Fixture {
public:
    Fixture()
    {
        // The number at the start of each name gives the order of arrival. The planted name ends
        // its number in 2, between the commands with 1 and 3, so it comes second in the list, at
        // index 1.
        root = dir.filePath(QStringLiteral("Maildir"));
        for (const char *sub : {"/new", "/cur", "/tmp"})
            QDir().mkpath(root + QLatin1String(sub));
        planted = root + QStringLiteral("/new/1700000002.M1P1.host");
    }
    ~Fixture()
    {
        // The terminal's far side is open only after plant() made one and release() has not closed
        // it.
        if (m_master >= 0)
            ::close(m_master);
    }

    bool deliverCommands()
    {
        // Two messages with different subjects, so a test can see that the one behind the odd file
        // was read and not the first one again.
        return writeFile(root + QStringLiteral("/new/1700000001.M1P1.host"), commandMail("device1 on"))
               && writeFile(root + QStringLiteral("/new/1700000003.M1P1.host"), commandMail("device2 on"));
    }

    // Empty when planted, else why the row cannot run here.
    QString plant(Planted kind)
    {
        const QByteArray name = QFile::encodeName(planted);
        const QString others = dir.filePath(QStringLiteral("others"));
        // The effective user decides what the kernel allows here, so it is what the rows for root
        // depend on.
        const bool asRoot = ::geteuid() == 0;
        switch (kind) {
        case Planted::Fifo:
            return ::mkfifo(name.constData(), 0600) == 0 ? QString() : QStringLiteral("mkfifo failed");
        case Planted::LinkToZero:
            return ::symlink("/dev/zero", name.constData()) == 0 ? QString() : QStringLiteral("symlink failed");
        case Planted::LinkToTerminal: {
            // The far side stays open and silent: a read of the terminal would wait.
            m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
            // The near side can be opened only after it was granted and unlocked, so the order
            // matters. ptsname() returns a buffer that a later call overwrites, which is why the
            // name is used at once.
            const char *terminal = m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0
                                       ? ::ptsname(m_master)
                                       : nullptr;
            return terminal && ::symlink(terminal, name.constData()) == 0 ? QString()
                                                                          : QStringLiteral("no pseudo-terminal");
        }
        case Planted::Device:
            if (!asRoot)
                return QStringLiteral("making a device node needs root");
            // As /dev/null.
            return ::mknod(name.constData(), S_IFCHR | 0600, makedev(1, 3)) == 0
                       ? QString()
                       : QStringLiteral("mknod refused here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        // Both kinds share one target outside the Maildir. A hard link to it is a regular file
        // like any message, so only its owner gives it away.
        case Planted::HardLinkToOthers:
        case Planted::LinkToOthers:
            if (!asRoot)
                return QStringLiteral("giving a file to another user needs root");
            if (!writeOthersFile(others))
                return QStringLiteral("cannot give a file to uid %1").arg(kNobody);
            if (kind == Planted::LinkToOthers)
                return ::symlink(QFile::encodeName(others).constData(), name.constData()) == 0
                           ? QString()
                           : QStringLiteral("symlink failed");
            // Some systems refuse a hard link to a file of someone else. The reason is passed on,
            // so the row is skipped rather than failed.
            return ::link(QFile::encodeName(others).constData(), name.constData()) == 0
                       ? QString()
                       : QStringLiteral("link refused here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        return QStringLiteral("unknown kind");
    }

    // Lets go of a reader that waits on the planted thing, as a hanging
    // read must not hang the test too.
    void release()
    {
        const QByteArray name = QFile::encodeName(planted);
        // Opening a FIFO for writing without blocking works only when a reader is there. Opened
        // and closed again, it gives that reader an end of file; without a reader the call just
        // fails, so it can be repeated.
        const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        // Closing the far side hangs up the terminal and wakes its reader. The -1 left behind
        // keeps a second release and the destructor from closing a number that may by then belong
        // to another file.
        if (m_master >= 0)
            ::close(std::exchange(m_master, -1));
    }

    // Removed with all its contents when the fixture goes, so the files of one row cannot reach
    // the next.
    QTemporaryDir dir;
    QString root, planted;

private:
    int m_master = -1;
};

// The result of one piece of work on the second thread. After readMessage() one of message, gone
// and refusal tells how the read ended; inTime is separate, because a late read can still deliver
// something.
struct Outcome {
    bool inTime = false;
    double ms = -1;
    std::optional<MessageBytes> message;
    bool gone = false;
    QString refusal;
};

// Runs the work on a thread of its own; past kPromptMs, `release` is
// called until it ends, so that a hang fails the test instead of hanging it.
void bounded(const std::function<void()> &work, const std::function<void()> &release, Outcome *outcome)
{
    // Written last by the worker, after its results, so whoever sees it true can also read the
    // time. Being atomic it needs no lock.
    std::atomic<bool> done{false};
    QElapsedTimer timer;
    timer.start();
    // An exception that left the thread would end the whole program, so work that may throw has to
    // catch it, as readMessage() does.
    std::thread worker([&] {
        work();
        outcome->ms = double(timer.nsecsElapsed()) / 1e6;
        done = true;
    });
    while (!done && timer.elapsed() < kPromptMs)
        std::this_thread::sleep_for(1ms);
    // Noted before the first release, so work that ends only because it was let go still counts as
    // too late.
    outcome->inTime = done;
    // Repeated because one release may not be enough: the work can run into the planted thing
    // again.
    while (!done) {
        release();
        std::this_thread::sleep_for(20ms);
    }
    // The worker uses the caller's variables by reference, so it must have ended before this
    // returns.
    worker.join();
}

// The default release does nothing and is meant for reads that have nothing to wait on.
Outcome readMessage(MaildirInbox &inbox, int index, const std::function<void()> &release = [] {})
{
    Outcome outcome;
    bounded(
        [&] {
            try {
                outcome.message = inbox.read(index);
            } catch (const MessageGone &) {
                // Kept apart from a refusal: a message that is gone is looked for again, while one
                // that cannot be read keeps its place.
                outcome.gone = true;
            } catch (const std::exception &e) {
                outcome.refusal = QString::fromStdString(e.what());
            }
        },
        release, &outcome);
    return outcome;
}

QString subjectOf(const Outcome &outcome)
{
    // The text in parentheses is no subject the tests use, so a read that failed shows in the
    // comparison instead of passing for an empty subject.
    return outcome.message ? fieldsOf(*outcome.message).subject : QStringLiteral("(not read)");
}

// Whether the thread is asleep in a system call: for a writer that waits
// in open() on a FIFO.
bool asleep(pid_t thread)
{
    // The kernel's line reads like "4711 (tst) S 1 ...". The name may itself contain spaces and
    // parentheses, so the last ")" is taken; the state letter stands two places behind it, at 9 +
    // 2 = 11 here.
    QFile file(QStringLiteral("/proc/self/task/%1/stat").arg(thread));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = file.readAll();
    const qsizetype name = line.lastIndexOf(')');
    // S is a sleep that a signal can interrupt, as in a blocked open(). An empty or odd line
    // counts as not asleep.
    return name > 0 && line.mid(name + 2, 1) == "S";
}

// The mail log, as the worker writes it from its own thread.
class LogCatcher {
public:
    LogCatcher()
    {
        // Set before the handler is installed, since another thread may log at once and the
        // handler relies on it.
        s_catcher = this;
        // Qt takes a plain function pointer, so the lambda can capture nothing and finds the
        // catcher through the static member.
        m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            {
                // The lock covers the list only. It is given up before the previous handler runs,
                // so slow output or a message logged from there does not meet a held lock.
                const QMutexLocker lock(&s_catcher->m_mutex);
                if (type >= QtWarningMsg && QLatin1String(context.category) == QLatin1String("dovrask.mail"))
                    s_catcher->m_warnings << text;
            }
            s_catcher->m_previous(type, context, text);
        });
    }
    ~LogCatcher()
    {
        // The old handler is put back before the pointer is cleared; the other way round, a
        // message in between would be handled through null.
        qInstallMessageHandler(m_previous);
        s_catcher = nullptr;
    }
    QStringList warningsNaming(const QString &what) const
    {
        // Locked for reading as well, because the client's worker may still be adding to the list.
        const QMutexLocker lock(&m_mutex);
        return m_warnings.filter(what);
    }

private:
    // One pointer for the whole process, so only one catcher may exist at a time.
    static inline LogCatcher *s_catcher = nullptr;
    QtMessageHandler m_previous = nullptr;
    // Mutable so that the const query can lock it.
    mutable QMutex m_mutex;
    QStringList m_warnings;
};

} // namespace

Q_DECLARE_METATYPE(Planted)

class tst_MaildirInbox : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oddFilesArePassedOver_data();
    void oddFilesArePassedOver();
    void aFifoIsNeverOpened();
    void swappedAfterTheLook_data();
    void swappedAfterTheLook();
    void movedOrRemovedSinceTheListing_data();
    void movedOrRemovedSinceTheListing();
    void throughTheClient_data();
    void throughTheClient();
    void folderBeingMade();
    void subfolders_data();
    void subfolders();
    void orderOfFirstSight_data();
    void orderOfFirstSight();
    void storeThatCannotBeRead_data();
    void storeThatCannotBeRead();
};

void tst_MaildirInbox::oddFilesArePassedOver_data()
{
    QTest::addColumn<Planted>("planted");
    QTest::addColumn<QString>("what"); // as the refusal names it
    // Links are named as links, whatever they point to, because the refusal comes before they are
    // followed. The hard link is named by its owner.
    QTest::newRow("FIFO") << Planted::Fifo << "a FIFO";
    QTest::newRow("symbolic link to /dev/zero") << Planted::LinkToZero << "a symbolic link";
    QTest::newRow("symbolic link to a terminal") << Planted::LinkToTerminal << "a symbolic link";
    QTest::newRow("character device (1,3)") << Planted::Device << "a character device";
    QTest::newRow("hard link to another user's 0600 file") << Planted::HardLinkToOthers << "a file of uid 65534";
    QTest::newRow("symbolic link to another user's 0600 file") << Planted::LinkToOthers << "a symbolic link";
}

void tst_MaildirInbox::oddFilesArePassedOver()
{
    QFETCH(Planted, planted);
    QFETCH(QString, what);
    Fixture f;
    QVERIFY(f.deliverCommands());
    // An empty string means planted. Otherwise the row is skipped with the reason, as a missing
    // privilege is no failure of the inbox.
    if (const QString skip = f.plant(planted); !skip.isEmpty())
        QSKIP(qPrintable(skip));
    const auto release = [&f] { f.release(); };

    MaildirInbox inbox(f.root);
    Outcome listed;
    // Listing is timed as well: a look into the files at this point could already wait on the
    // planted one.
    bounded([&] { inbox.open(); }, release, &listed);
    QVERIFY(listed.inTime);
    // All three are listed. Leaving the odd one out would move the indexes of those behind it.
    QCOMPARE(inbox.count(), 3);
    const Outcome before = readMessage(inbox, 0, release);
    QCOMPARE(subjectOf(before), QStringLiteral("device1 on"));

    // Counted as a message that cannot be read: shown empty at its tick
    // (not gone, which would be looked for again), named with what it is.
    const Outcome odd = readMessage(inbox, 1, release);
    QVERIFY2(odd.inTime, "the read waited on it");
    QVERIFY(!odd.message);
    QVERIFY(!odd.gone);
    // The path lets someone find the file, and the kind says why it was refused. Both must be in
    // the message.
    QVERIFY2(odd.refusal.contains(f.planted) && odd.refusal.contains(what), qPrintable(odd.refusal));

    const Outcome behind = readMessage(inbox, 2, release);
    QVERIFY(behind.inTime);
    QCOMPARE(subjectOf(behind), QStringLiteral("device2 on"));
    // The key that comes with the message must be the one listed at its index, or the client would
    // remember the wrong message as read.
    QCOMPARE(behind.message->key, inbox.keyAt(2));
    qInfo("listing %.3f ms, the message before %.3f ms, the planted one %.3f ms, the one behind %.3f ms",
          listed.ms, before.ms, odd.ms, behind.ms);

    // It keeps its place: the count and the keys stay as they were.
    QCOMPARE(inbox.refresh(), 3);
    QVERIFY(!inbox.keyAt(1).empty());
    QCOMPARE(subjectOf(readMessage(inbox, 2, release)), QStringLiteral("device2 on"));
}

void tst_MaildirInbox::aFifoIsNeverOpened()
{
    // Opening it would let a writer waiting on it go on: it is left alone.
    Fixture f;
    QVERIFY(f.deliverCommands());
    QVERIFY(f.plant(Planted::Fifo).isEmpty());
    // 0 until the writer runs. It holds the kernel's thread number, which is what the path under
    // /proc needs.
    std::atomic<pid_t> writerThread{0};
    std::atomic<bool> writerThrough{false};
    std::thread writer([&] {
        writerThread = ::gettid();
        // Blocks until someone opens the FIFO for reading. That makes the writer the detector: if
        // it gets through, the inbox has opened the file.
        const int fd = ::open(QFile::encodeName(f.planted).constData(), O_WRONLY | O_CLOEXEC);
        writerThrough = true;
        if (fd >= 0)
            ::close(fd);
    });
    // Waits until the writer is known and asleep. If the inbox ran first, the FIFO would have no
    // waiting writer and the test would prove nothing.
    const bool waiting = QTest::qWaitFor([&] { return writerThread != 0 && asleep(writerThread); }, 2000);

    MaildirInbox inbox(f.root);
    inbox.open();
    const Outcome odd = readMessage(inbox, 1, [&f] { f.release(); });
    // Time for a writer let through to get going.
    QTest::qWait(100);
    // Noted before the test opens the FIFO itself, which lets the writer through in any case.
    const bool through = writerThrough;
    // Lets it go, opening the FIFO ourselves.
    const int reader = ::open(QFile::encodeName(f.planted).constData(), O_RDONLY | O_NONBLOCK);
    // The reading end stays open until the writer has ended, so its open() is sure to find a
    // reader.
    writer.join();
    if (reader >= 0)
        ::close(reader);

    // Checked only after the join: a failed check returns from the function, and destroying a
    // thread that was not joined would end the program.
    QVERIFY(waiting);
    QVERIFY2(!odd.refusal.isEmpty(), "read as a message");
    QVERIFY(!through);
}

void tst_MaildirInbox::swappedAfterTheLook_data()
{
    QTest::addColumn<QString>("swappedIn");
    QTest::addColumn<QString>("what"); // as the refusal names it
    QTest::newRow("a FIFO") << "fifo"
                            << "a FIFO";
    QTest::newRow("another user's file") << "others"
                                         << "a file of uid 65534";
    QTest::newRow("a symbolic link to a file of ours") << "link"
                                                       << "a symbolic link";
}

void tst_MaildirInbox::swappedAfterTheLook()
{
    // Another program swaps the message with something else over and over:
    // what is opened after the look is looked at again.
    QFETCH(QString, swappedIn);
    QFETCH(QString, what);
    Fixture f;
    const QString message = f.root + QStringLiteral("/new/1700000001.M1P1.host");
    // Lies beside new/, cur/ and tmp/, so the inbox does not list it, and on the same file system,
    // which a swap of names requires.
    const QString spare = f.root + QStringLiteral("/spare");
    const QByteArray a = QFile::encodeName(message), b = QFile::encodeName(spare);
    QVERIFY(writeFile(message, commandMail("device1 on")));
    if (swappedIn == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(b.constData(), 0600), 0);
    } else if (swappedIn == QLatin1String("others")) {
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        QVERIFY(writeOthersFile(spare));
    } else {
        const QString elsewhere = f.dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(writeFile(elsewhere, commandMail("device4 on")));
        QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), b.constData()), 0);
    }
    // Tried once and undone by the next call, which leaves the message in place for the listing.
    // The exchange is atomic, so the message's name exists at every moment; that is why a report
    // of it as gone counts as wrong below.
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) != 0)
        QSKIP("this file system cannot swap two names");
    ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);

    MaildirInbox inbox(f.root);
    inbox.open();
    // Listed while the name still belongs to the message. The swapping starts only afterwards.
    QCOMPARE(inbox.count(), 1);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop)
            ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
    });
    int read = 0, refused = 0;
    QStringList wrong;
    Outcome walk;
    // A FIFO opened for reading would wait for a writer: the release is one.
    const auto release = [&] {
        // Either name may hold the FIFO at this moment, so both are tried. Without O_TRUNC the
        // open leaves the message's contents as they are, and O_NOFOLLOW keeps it off the link's
        // target.
        for (const QByteArray &name : {a, b}) {
            const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
            if (fd >= 0)
                ::close(fd);
        }
    };
    bounded(
        [&] {
            QElapsedTimer timer;
            timer.start();
            // Ends after 20000 reads, one second or the first wrong result. The second is half of
            // kPromptMs, so a run without a hang finishes well before it is counted as late.
            for (int i = 0; i < 20000 && timer.elapsed() < 1000 && wrong.isEmpty(); ++i) {
                try {
                    const MessageBytes bytes = inbox.read(0);
                    // Only our own message may be read. The files swapped in carry other subjects
                    // (device3 on, device4 on), so reading one of them shows here.
                    if (fieldsOf(bytes).subject == QLatin1String("device1 on"))
                        ++read;
                    else
                        wrong << QStringLiteral("read as a message: \"%1\"")
                                     .arg(QString::fromStdString(bytes.raw).left(80));
                } catch (const MessageGone &) {
                    wrong << QStringLiteral("reported gone");
                } catch (const std::exception &e) {
                    const QString problem = QString::fromStdString(e.what());
                    // The other permitted result is a refusal that names what was swapped in. Any
                    // further kind of error is kept for the report.
                    if (problem.contains(what))
                        ++refused;
                    else
                        wrong << problem;
                }
            }
        },
        release, &walk);
    // The swapper is stopped and joined before the checks, as these may return early.
    stop = true;
    swapper.join();
    // The two counts are only printed: how often each side of the swap is met depends on
    // scheduling, so no number of them can be required.
    qInfo("%d reads of the message, %d refusals of what was swapped in, in %lld ms", read, refused,
          qint64(walk.ms));
    QVERIFY2(walk.inTime, "a read waited");
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

void tst_MaildirInbox::movedOrRemovedSinceTheListing_data()
{
    QTest::addColumn<QString>("movedTo"); // empty: removed
    // What a mail reader does when it marks a message as seen: the file moves from new/ to cur/,
    // and ":2,S" is added to its name.
    QTest::newRow("moved to cur/ with flags") << "cur/1700000001.M1P1.host:2,S";
    QTest::newRow("removed") << "";
}

void tst_MaildirInbox::movedOrRemovedSinceTheListing()
{
    QFETCH(QString, movedTo);
    Fixture f;
    QVERIFY(f.deliverCommands());
    MaildirInbox inbox(f.root);
    inbox.open();
    QCOMPARE(inbox.count(), 2);
    // Taken before the move, to compare with the key of the message found afterwards.
    const std::string key = inbox.keyAt(0);
    const QString path = f.root + QStringLiteral("/new/1700000001.M1P1.host");
    if (movedTo.isEmpty())
        QVERIFY(QFile::remove(path));
    else
        QVERIFY(QFile::rename(path, f.root + QLatin1Char('/') + movedTo));
    const Outcome outcome = readMessage(inbox, 0);
    if (movedTo.isEmpty()) {
        // A removed file is reported as gone and not as unreadable, since it has no place to keep
        // in the list.
        QVERIFY(outcome.gone);
        QVERIFY(outcome.refusal.isEmpty());
    } else {
        QCOMPARE(subjectOf(outcome), QStringLiteral("device1 on"));
        // The key is the same in spite of the new directory and the added flags. Otherwise a
        // message marked as seen elsewhere would come back as a new one.
        QCOMPARE(outcome.message->key, key);
    }
}

void tst_MaildirInbox::throughTheClient_data()
{
    QTest::addColumn<Planted>("planted");
    // Both would block a plain read and neither needs root, so these rows are not skipped.
    QTest::newRow("FIFO") << Planted::Fifo;
    QTest::newRow("symbolic link to a terminal") << Planted::LinkToTerminal;
}

void tst_MaildirInbox::throughTheClient()
{
    // The walk as the window drives it, one message a tick.
    QFETCH(Planted, planted);
    Fixture f;
    QVERIFY(f.deliverCommands());
    QVERIFY(f.plant(planted).isEmpty());
    MailSettings settings;
    settings.store = QStringLiteral("maildir://") + f.root;
    // /bin/true succeeds without doing anything, so no mail leaves the machine.
    settings.transport = QStringLiteral("sendmail:///bin/true");
    settings.address = QStringLiteral("panel@example.org");
    settings.outboxDirectory = f.dir.filePath(QStringLiteral("outbox"));

    // Should the worker hang on it after all, it is let go late: the test
    // fails on the time rather than hanging.
    std::atomic<qint64> releaseAfterMs{20000};
    std::atomic<bool> over{false};
    QElapsedTimer sinceStart;
    sinceStart.start();
    std::thread releaser([&] {
        while (!over) {
            if (sinceStart.elapsed() > releaseAfterMs)
                f.release();
            std::this_thread::sleep_for(20ms);
        }
    });
    // A failed check returns at once, so stopping and joining is tied to the end of the scope. The
    // client is declared later and therefore destroyed first, while the releasing thread can still
    // free its worker.
    const auto stopReleaser = qScopeGuard([&] {
        over = true;
        releaser.join();
    });

    // Created before the client and destroyed after it, so it catches what the worker logs from
    // start to stop.
    const LogCatcher log;
    auto client = std::make_unique<MailClient>(settings);
    client->signOn();
    QStringList subjects;
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         // Called at each poll, as the window does it: the messages arrive one by
                         // one over several ticks, not all with the first call.
                         client->fetch();
                         return client->messageCount() > i;
                     },
                     5000),
                 qPrintable(QStringLiteral("message %1 never came").arg(i + 1)));
        client->select(i);
        subjects << client->subject();
    }
    // The unreadable message holds its place with an empty subject, and the command behind it
    // still arrives.
    QCOMPARE(subjects, QStringList({"device1 on", "", "device2 on"}));
    // More ticks: it is named once, not at each of them.
    for (int tick = 0; tick < 5; ++tick) {
        QTest::qWait(50);
        client->fetch();
    }
    const QStringList named = log.warningsNaming(f.planted);
    QVERIFY2(named.size() == 1, qPrintable(named.join(QLatin1Char('\n'))));
    QVERIFY2(named.front().contains(QLatin1String("not read")), qPrintable(named.front()));

    // Counted from now, 3 seconds ahead and so later than kPromptMs. A stop that succeeds only
    // because the reader was released therefore still fails the time check.
    releaseAfterMs = sinceStart.elapsed() + 3000;
    QElapsedTimer stopping;
    stopping.start();
    // Destroys the client, which has to end its worker. The time for this is what a user would
    // wait when closing the window.
    client.reset();
    const qint64 stopMs = stopping.elapsed();
    qInfo("the client stopped in %lld ms", stopMs);
    QVERIFY2(stopMs < kPromptMs, qPrintable(QString::number(stopMs)));
}

// A mail program makes a folder's cur/, new/ and tmp/ one after another:
// half made, it is not there yet, which is told once as missing, not as a
// store that cannot be read.
void tst_MaildirInbox::folderBeingMade()
{
    Fixture f;
    QVERIFY(QDir().mkpath(f.root + QStringLiteral("/cur")));
    QVERIFY(QDir().mkpath(f.root + QStringLiteral("/.Panel/cur")));
    MaildirInbox inbox(f.root, QStringLiteral("Panel"));
    QVERIFY_THROWS_EXCEPTION(FolderMissing, inbox.open());
    QVERIFY(QDir().mkpath(f.root + QStringLiteral("/.Panel/new")));
    inbox.open();
    QCOMPARE(inbox.count(), 0);
}

void tst_MaildirInbox::subfolders_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("directory"); // of the Maildir; "" the Maildir itself
    QTest::addColumn<QString>("refusal");   // empty: the folder is read
    QTest::newRow("INBOX is the Maildir") << "INBOX" << "" << "";
    QTest::newRow("inbox too") << "inbox" << "" << "";
    // A subfolder is a directory directly inside the Maildir: its name begins with a dot, and
    // further dots separate the levels.
    QTest::newRow("levels joined with dots") << "Commands/Panel" << ".Commands.Panel" << "";
    QTest::newRow("non-ASCII in modified UTF-7") << QStringLiteral("Ger\u00e4te/Schalter") << ".Ger&AOQ-te.Schalter" << "";
    // "&" starts an encoded stretch in modified UTF-7, so a plain one has to be written "&-".
    QTest::newRow("& written &-") << "Tom & Jerry" << ".Tom &- Jerry" << "";
    // "." would be the directory above the Maildir.
    QTest::newRow("a name of a dot") << "." << "" << "mail/folder \".\"";
}

// The folder's directory is read, and nothing else: its neighbours, the
// Maildir itself and the directory above each hold another command.
void tst_MaildirInbox::subfolders()
{
    QFETCH(QString, folder);
    QFETCH(QString, directory);
    QFETCH(QString, refusal);
    Fixture f;
    // The last entry is the directory above the Maildir. With mail in it, a name that led there
    // would find a message instead of failing for want of one.
    const QStringList directories{QString(), QStringLiteral(".Commands.Panel"), QStringLiteral(".Ger&AOQ-te.Schalter"),
                                  QStringLiteral(".Tom &- Jerry"), QStringLiteral("..")};
    for (const QString &sub : directories) {
        const QString path = sub.isEmpty() ? f.root : f.root + QLatin1Char('/') + sub;
        for (const char *part : {"/new", "/cur", "/tmp"})
            QVERIFY(QDir().mkpath(path + QLatin1String(part)));
        // Each directory's message carries the directory's own name as its subject, so the subject
        // read tells which one was opened. The Maildir itself has an empty name here and uses
        // INBOX.
        const QByteArray subject = sub.isEmpty() ? QByteArray("INBOX") : sub.toUtf8();
        QVERIFY(writeFile(path + QStringLiteral("/new/1700000001.M1P1.host"), commandMail(subject)));
    }
    MaildirInbox inbox(f.root, folder);
    try {
        inbox.open();
    } catch (const std::exception &e) {
        // An exception is right only in a row that expects one, and its text must begin with the
        // setting at fault.
        QVERIFY2(!refusal.isEmpty() && QString::fromUtf8(e.what()).startsWith(refusal), e.what());
        return;
    }
    QVERIFY2(refusal.isEmpty(), "opened");
    // One message from one directory. A higher count would mean that neighbours were read along
    // with it.
    QCOMPARE(inbox.count(), 1);
    QCOMPARE(subjectOf(readMessage(inbox, 0)), directory.isEmpty() ? QStringLiteral("INBOX") : directory);
}

namespace {

// A file written in tmp/ and renamed to `path`, as a delivery agent does it.
bool land(const QString &root, const QString &path, const QByteArray &data)
{
    const QString tmp = root + QStringLiteral("/tmp/landing");
    return writeFile(tmp, data) && QFile::rename(tmp, root + QLatin1Char('/') + path);
}

// The walk as the worker keeps it: the messages from `walk` on are read in
// turn, their keys kept as shown; after a change it is placed again unless
// the last one shown is still just before it.
struct Walk {
    explicit Walk(MaildirInbox &walked) : inbox(walked) {}

    MaildirInbox &inbox;
    int walk = 0;
    std::deque<std::string> shown;

    QStringList on()
    {
        const int count = inbox.refresh();
        if (!shown.empty() && !(walk >= 1 && walk <= count && inbox.keyAt(walk - 1) == shown.back()))
            walk = inbox.resumeIndex(shown, true, walk);
        QStringList subjects;
        for (; walk < count; ++walk) {
            const MessageBytes message = inbox.read(walk);
            subjects << fieldsOf(message).subject;
            shown.push_back(message.key);
        }
        return subjects;
    }
};

} // namespace

void tst_MaildirInbox::orderOfFirstSight_data()
{
    // Files to land after the first walk, as "path=subject", and what the
    // walk shows then. The first walk shows 1, 2 and 3 (new/1700000001 to
    // new/1700000003), unless `before` changes it.
    QTest::addColumn<QStringList>("before"); // done before the first walk
    QTest::addColumn<QStringList>("after"); // each seen by a listing of its own; "|" joins those seen in one
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("a slow delivery lands with a name before those shown")
        << QStringList() << QStringList{"new/1699999999.M1P9.host=late"} << QStringList{"late"};
    QTest::newRow("moved in from another folder with its old name")
        << QStringList() << QStringList{"cur/1600000000.M5P5.elsewhere:2,S=moved in"} << QStringList{"moved in"};
    QTest::newRow("two land late, then a new one: in the order they were seen")
        << QStringList()
        << QStringList{"new/1699999998.M1P9.host=late 1", "new/1699999997.M1P9.host=late 2", "new/1700000004.M1P1.host=4"}
        << QStringList{"late 1", "late 2", "4"};
    // Numbers by value: 999 before 1000.
    QTest::newRow("first seen in one listing: by name")
        << QStringList()
        << QStringList{"new/1700000004.M1000P1.host=4b|new/1700000004.M999P1.host=4a|new/1699999999.M1P9.host=late"}
        << QStringList{"late", "4a", "4b"};
    QTest::newRow("the last shown deleted, then one lands with an old name")
        << QStringList() << QStringList{"-new/1700000003.M1P1.host", "new/1699999999.M1P9.host=late"}
        << QStringList{"late"};
    QTest::newRow("all shown deleted, then one lands with an old name")
        << QStringList()
        << QStringList{"-new/1700000001.M1P1.host", "-new/1700000002.M1P1.host", "-new/1700000003.M1P1.host",
                       "new/1600000000.M1P9.host=late"}
        << QStringList{"late"};
    QTest::newRow("shown ones moved to cur/ with flags: none again")
        << QStringList()
        << QStringList{">new/1700000002.M1P1.host>cur/1700000002.M1P1.host:2,S",
                       ">new/1700000003.M1P1.host>cur/1700000003.M1P1.host:2,RS", "new/1700000004.M1P1.host=4"}
        << QStringList{"4"};
    QTest::newRow("one not yet shown moved to cur/ with flags keeps its place")
        << QStringList{"new/1700000004.M1P1.host=4"}
        << QStringList{">new/1700000004.M1P1.host>cur/1700000004.M1P1.host:2,S", "new/1700000005.M1P1.host=5"}
        << QStringList{"5"};
    QTest::newRow("a shown one moved out and back with its name: not again")
        << QStringList() << QStringList{">new/1700000002.M1P1.host>../away", ">../away>cur/1700000002.M1P1.host:2,S"}
        << QStringList();
}

// Each file is walked once, in the order the folder's listings first saw
// it, whatever its name: nothing skipped, nothing twice.
void tst_MaildirInbox::orderOfFirstSight()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QStringList, shown);
    Fixture f;
    for (int i = 1; i <= 3; ++i)
        QVERIFY(land(f.root, QStringLiteral("new/170000000%1.M1P1.host").arg(i), commandMail(QByteArray::number(i))));
    const auto change = [&f](const QString &what) {
        if (what.startsWith(QLatin1Char('-')))
            return QFile::remove(f.root + QLatin1Char('/') + what.mid(1));
        if (what.startsWith(QLatin1Char('>'))) {
            const QStringList paths = what.mid(1).split(QLatin1Char('>'));
            return QFile::rename(f.root + QLatin1Char('/') + paths[0], f.root + QLatin1Char('/') + paths[1]);
        }
        const qsizetype equals = what.indexOf(QLatin1Char('='));
        return land(f.root, what.left(equals), commandMail(what.mid(equals + 1).toUtf8()));
    };
    for (const QString &what : before)
        QVERIFY2(change(what), qPrintable(what));
    MaildirInbox inbox(f.root);
    inbox.open();
    Walk walk(inbox);
    QCOMPARE(walk.on(), before.isEmpty() ? QStringList({"1", "2", "3"}) : QStringList({"1", "2", "3", "4"}));
    for (const QString &together : after) {
        for (const QString &what : together.split(QLatin1Char('|')))
            QVERIFY2(change(what), qPrintable(what));
        // Each change seen by a listing of its own, as ticks apart.
        inbox.refresh();
    }
    QCOMPARE(walk.on(), shown);
    QCOMPARE(walk.on(), QStringList());
}

void tst_MaildirInbox::storeThatCannotBeRead_data()
{
    QTest::addColumn<QString>("broken");  // what is done to the Maildir
    QTest::addColumn<QString>("named");   // the directory the problem names
    QTest::addColumn<bool>("asRootToo");  // root reads through chmod 000
    QTest::newRow("the Maildir renamed") << "rename Maildir" << "Maildir" << true;
    QTest::newRow("the Maildir replaced by a file") << "file Maildir" << "Maildir" << true;
    QTest::newRow("cur/ replaced by a file") << "file cur" << "Maildir/cur" << true;
    QTest::newRow("new/ removed") << "rename new" << "Maildir/new" << true;
    QTest::newRow("cur/ unreadable (chmod 000)") << "chmod cur" << "Maildir/cur" << false;
}

// The listing and the order stay as they were while it cannot be read;
// every refresh and read says so (never "gone", never a message that
// cannot be read), nothing is made in its place, and once it is back the
// walk goes on where it stood, with what came meanwhile.
void tst_MaildirInbox::storeThatCannotBeRead()
{
    QFETCH(QString, broken);
    QFETCH(QString, named);
    QFETCH(bool, asRootToo);
    if (!asRootToo && ::geteuid() == 0)
        QSKIP("root reads a directory of mode 000");
    Fixture f;
    QVERIFY(land(f.root, QStringLiteral("new/1700000001.M1P1.host"), commandMail("1")));
    QVERIFY(land(f.root, QStringLiteral("cur/1700000002.M1P1.host:2,S"), commandMail("2")));
    QVERIFY(land(f.root, QStringLiteral("new/1700000003.M1P1.host"), commandMail("3")));
    MaildirInbox inbox(f.root);
    inbox.open();
    Walk walk(inbox);
    QCOMPARE(inbox.refresh(), 3);
    QCOMPARE(subjectOf(readMessage(inbox, 0)), QStringLiteral("1"));
    walk.walk = 1;
    walk.shown = {inbox.keyAt(0)};
    const std::vector<std::string> keys{inbox.keyAt(0), inbox.keyAt(1), inbox.keyAt(2)};

    const QStringList parts = broken.split(QLatin1Char(' '));
    const QString path = parts[1] == QLatin1String("Maildir") ? f.root : f.root + QLatin1Char('/') + parts[1];
    const QString aside = f.dir.filePath(QStringLiteral("aside"));
    const QByteArray name = QFile::encodeName(path);
    if (parts[0] == QLatin1String("chmod")) {
        QCOMPARE(::chmod(name.constData(), 0), 0);
    } else {
        QVERIFY(QFile::rename(path, aside));
        if (parts[0] == QLatin1String("file"))
            QVERIFY(writeFile(path, "not a directory\n"));
    }
    const auto restore = [&] {
        if (parts[0] == QLatin1String("chmod"))
            return ::chmod(name.constData(), 0700) == 0;
        return (parts[0] != QLatin1String("file") || QFile::remove(path)) && QFile::rename(aside, path);
    };
    auto restoreAtEnd = qScopeGuard([&] { restore(); });

    for (int look = 0; look < 3; ++look) {
        try {
            inbox.refresh();
            QFAIL("refreshed as if it could be read");
        } catch (const StoreUnreadable &e) {
            const QString what = QString::fromStdString(e.what());
            QVERIFY2(what.contains(QStringLiteral("cannot read ") + f.dir.filePath(named) + QStringLiteral(": ")),
                     qPrintable(what));
        } catch (const std::exception &e) {
            QFAIL(qPrintable(QStringLiteral("not told as a store that cannot be read: ") + QString::fromUtf8(e.what())));
        }
        QCOMPARE(inbox.count(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(inbox.keyAt(i), keys[size_t(i)]);
    }
    // A read says the same where its file is out of reach.
    for (int i = 0; i < 3; ++i) {
        const Outcome outcome = readMessage(inbox, i);
        QVERIFY2(!outcome.gone, "reported gone");
        if (!outcome.message)
            QVERIFY2(outcome.refusal.startsWith(QLatin1String("cannot read ")), qPrintable(outcome.refusal));
    }
    if (parts[0] == QLatin1String("rename"))
        QVERIFY2(!QFileInfo::exists(path), "made again in its place");

    // Delivered while it could not be read, to where it is.
    const QString newDirectory = parts[1] == QLatin1String("Maildir") && parts[0] == QLatin1String("rename")
                                     ? aside + QStringLiteral("/new/")
                                     : f.root + QStringLiteral("/new/");
    if (parts[1] != QLatin1String("new") && parts[0] != QLatin1String("file") && parts[0] != QLatin1String("chmod"))
        QVERIFY(writeFile(newDirectory + QStringLiteral("1700000004.M1P1.host"), commandMail("4")));
    QVERIFY(restore());
    restoreAtEnd.dismiss();
    if (!QFileInfo::exists(f.root + QStringLiteral("/new/1700000004.M1P1.host")))
        QVERIFY(writeFile(f.root + QStringLiteral("/new/1700000004.M1P1.host"), commandMail("4")));
    QCOMPARE(walk.on(), QStringList({"2", "3", "4"}));
}

// The client needs an event loop but no window, so a core application is enough.
QTEST_GUILESS_MAIN(tst_MaildirInbox)
#include "tst_maildirinbox.moc"
