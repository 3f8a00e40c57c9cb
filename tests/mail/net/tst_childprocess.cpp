// The bounded child run that the sendmail program and the password
// command rest on: its output, input, limits, and the end of its group.

#include "mail/net/childprocess.h"
#include "mail/net/mailconnection.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <thread>

#include <signal.h>

using namespace mail;

// Lets the enum travel through the test's data columns and QFETCH. The macro has to stand at
// global scope, outside any namespace.
Q_DECLARE_METATYPE(ChildResult::Ending)

namespace {

// Signal 0 delivers nothing and only checks for existence; a negative pid addresses the whole
// group. Only ESRCH means that no member is left, as EPERM would mean there are some. `group` must
// be above 1, because -1 would address every process that may be signalled.
bool groupGone(pid_t group)
{
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

} // namespace

class tst_ChildProcess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runChild_data();
    void runChild();
    void runChildEndsWholeGroup_data();
    void runChildEndsWholeGroup();
};

void tst_ChildProcess::runChild_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("outputLimit");
    QTest::addColumn<ChildResult::Ending>("ending");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("error");

    const QString sh = QStringLiteral("sh");
    const QByteArray big(1024 * 1024, 'm');
    using E = ChildResult::Ending;
    QTest::newRow("output") << sh << "printf 'hello\\n'" << QByteArray() << 100 << E::Exited << 0
                            << QByteArray("hello\n") << QString();
    // The blanks around the message test that stderr is trimmed before it becomes the error.
    QTest::newRow("exit code and stderr")
        << sh << "echo '  oops  ' >&2; exit 3" << QByteArray() << 100 << E::Exited << 3 << QByteArray() << "oops";
    QTest::newRow("input then EOF") << sh << "cat; echo end" << QByteArray("one\ntwo") << 100 << E::Exited << 0
                                    << QByteArray("one\ntwoend\n") << QString();
    // 1 MiB is more than a pipe usually holds, so `cat` stalls unless its output is drained while
    // input is still being written. The output also meets its limit exactly.
    QTest::newRow("large input both ways")
        << sh << "cat" << big << int(big.size()) << E::Exited << 0 << big << QString();
    // The child exits with most of the input unwritten. The broken pipe must neither hide exit
    // code 4 nor count as an error.
    QTest::newRow("input never read") << sh << "exit 4" << big << 100 << E::Exited << 4 << QByteArray() << QString();
    QTest::newRow("stdin no terminal") << sh << "[ -t 0 ] && echo tty || echo none" << QByteArray() << 100 << E::Exited
                                       << 0 << QByteArray("none\n") << QString();
    // HOME is not in the environment that runChild() builds, so nothing follows the colon; a value
    // there would mean the parent's environment leaked in.
    QTest::newRow("environment as given") << sh << "printf '%s:%s' \"$PANEL_TEST\" \"$HOME\"" << QByteArray() << 100
                                          << E::Exited << 0 << QByteArray("42:") << QString();
    QTest::newRow("output at the limit") << sh << "printf 12345" << QByteArray() << 5 << E::Exited << 0
                                         << QByteArray("12345") << QString();
    // One byte more than the row above: the limit itself is allowed, and going past it discards
    // the output instead of cutting it short.
    QTest::newRow("output past the limit")
        << sh << "printf 123456" << QByteArray() << 5 << E::OutputTooLong << -1 << QByteArray() << "more than 5 bytes";
    // Too much stderr is no failure: the child still ends as Exited, and runChild() checks the
    // length of what was kept.
    QTest::newRow("stderr capped") << sh << "head -c 100000 /dev/zero | tr '\\0' x >&2" << QByteArray() << 100
                                   << E::Exited << 0 << QByteArray() << "xxxx";
    // For a crash, exitCode carries the signal's number.
    QTest::newRow("crash") << sh << "echo dying >&2; kill -SEGV $$" << QByteArray() << 100 << E::Crashed << SIGSEGV
                           << QByteArray() << "signal 11";
    QTest::newRow("missing program") << "/nonexistent/program" << QString() << QByteArray() << 100 << E::FailedToStart
                                     << -1 << QByteArray() << "No such file";
    QTest::newRow("not executable") << "/dev/null" << QString() << QByteArray() << 100 << E::FailedToStart << -1
                                    << QByteArray() << "Permission denied";
}

void tst_ChildProcess::runChild()
{
    QFETCH(QString, program);
    QFETCH(QString, script);
    QFETCH(QByteArray, input);
    QFETCH(int, outputLimit);
    QFETCH(ChildResult::Ending, ending);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(QString, error);

    QProcessEnvironment environment;
    // The child gets only these two variables. PATH is needed for `sh` to find tools such as `cat`
    // and `head`.
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("PANEL_TEST"), QStringLiteral("42"));
    Cancellation cancellation;
    // A null script marks the rows that name a program to start without arguments.
    const QStringList arguments = script.isNull() ? QStringList() : QStringList{QStringLiteral("-c"), script};
    const ChildResult result =
        mail::runChild(program, arguments, input, environment, outputLimit, QDeadlineTimer(30000), cancellation);
    QVERIFY2(result.ending == ending, qPrintable(result.error));
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.output, output);
    if (error.isEmpty())
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    else
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
    // Leaves 200 characters beyond the stderr limit for other text in the error.
    QVERIFY(result.error.size() <= kErrorLimit + 200);
    QVERIFY(!result.error.startsWith(QLatin1Char(' ')));
}

void tst_ChildProcess::runChildEndsWholeGroup_data()
{
    QTest::addColumn<QString>("tail");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<int>("cancelAfterMs");
    QTest::addColumn<ChildResult::Ending>("ending");
    // Every process in the group ignores SIGTERM and its input.
    QTest::newRow("deadline") << "sleep 100" << 700 << 0 << ChildResult::Ending::TimedOut;
    QTest::newRow("cancel") << "sleep 100" << 60000 << 500 << ChildResult::Ending::Cancelled;
    QTest::newRow("output overflow") << "sleep 0.3; yes" << 60000 << 0 << ChildResult::Ending::OutputTooLong;
}

void tst_ChildProcess::runChildEndsWholeGroup()
{
    QFETCH(QString, tail);
    QFETCH(int, deadlineMs);
    QFETCH(int, cancelAfterMs);
    QFETCH(ChildResult::Ending, ending);

    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    // An ignored signal stays ignored in the programs a shell starts, so both sleeps and `yes`
    // outlast SIGTERM too. `$$` is the shell's pid, used below as the group's id, and the
    // background sleep would survive if only the shell were killed.
    const QString script = QStringLiteral("trap '' TERM; echo $$ > '%1'; sleep 100 & %2").arg(pidFile, tail);
    Cancellation cancellation;
    QElapsedTimer sinceCancel;
    std::thread canceller;
    if (cancelAfterMs > 0)
        canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
            // Started just before cancel(), so the time covers the whole ending of the run. The
            // main thread reads the timer only after join().
            sinceCancel.start();
            cancellation.cancel();
        });
    QElapsedTimer elapsed;
    elapsed.start();
    // The script never reads these 4 MiB, so input is still waiting to be written when the run has
    // to end.
    const ChildResult result = mail::runChild(
        QStringLiteral("sh"), {QStringLiteral("-c"), script}, QByteArray(4 * 1024 * 1024, 'i'),
        QProcessEnvironment(QProcessEnvironment::InheritFromParent), 10000, QDeadlineTimer(deadlineMs), cancellation);
    const qint64 took = elapsed.elapsed();
    if (canceller.joinable()) {
        // Must come before the first check: a failing QVERIFY returns at once, and destroying a
        // thread not yet joined terminates the program.
        canceller.join();
        // A sanity bound far below the deadline of a minute.
        QVERIFY2(sinceCancel.elapsed() < 1000, QByteArray::number(sinceCancel.elapsed()));
    }
    QVERIFY2(result.ending == ending, qPrintable(result.error));
    QVERIFY(result.output.isEmpty());
    QVERIFY2(took < 10000, QByteArray::number(took));

    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t group = pid_t(file.readAll().trimmed().toInt());
    // An empty or unreadable pid file gives 0, which groupGone() must not be asked about.
    QVERIFY(group > 1);
    // Killed zombies linger until the system's init collects them.
    QTRY_VERIFY_WITH_TIMEOUT(groupGone(group), 15000);
}

QTEST_GUILESS_MAIN(tst_ChildProcess)
#include "tst_childprocess.moc"
