#pragma once

// Runs a helper program (the sendmail program, a password command) from a
// worker thread, bounded in time and output, and stoppable at any moment.
// The child gets a session and process group of its own; whatever of that
// group is still there when the run is ended early is killed and reaped.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace mail {

struct Cancellation;

struct ChildResult {
    enum class Ending { Exited, Crashed, FailedToStart, TimedOut, Cancelled, OutputTooLong };

    Ending ending = Ending::FailedToStart;
    // The exit status when Exited, the signal's number when Crashed.
    int exitCode = -1;
    // The child's standard output, kept only when it Exited. This array is
    // the only copy the run made (no buffer it grew in is left unwiped), so
    // a caller that reads a secret from it wipes it with fill('\0').
    QByteArray output;
    // Exited: what the child wrote to its standard error, trimmed, at most
    // kErrorLimit bytes of it. Otherwise why the run failed, for Crashed
    // followed by that standard error.
    QString error;
};

// Standard error kept for the error text; the rest is read and dropped.
inline constexpr qsizetype kErrorLimit = 4096;

// Runs `program` (looked up in PATH when it holds no slash) with
// `arguments`, writes `input` to its standard input, then closes it; the
// child never has a terminal. An environment made with InheritFromParent
// passes ours on. More than `outputLimit` bytes of output end the run.
ChildResult runChild(const QString &program, const QStringList &arguments, const QByteArray &input,
                     const QProcessEnvironment &environment, qsizetype outputLimit, QDeadlineTimer deadline,
                     const Cancellation &cancellation);

} // namespace mail
