#include "mail/net/childprocess.h"

#include "mail/logging.h"
#include "mail/net/mailconnection.h"
#include "mail/net/waker.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace mail {

namespace {

// A child ended early gets this long after SIGTERM before SIGKILL; a stop
// request is in a hurry and gives less.
constexpr int kTermGraceMs = 200;
constexpr int kCancelGraceMs = 50;
// Output still in flight when the child has exited, from something it left running.
constexpr int kDrainAfterExitMs = 200;
// A child that SIGKILL has not ended by then is in the kernel's hands.
constexpr int kReapLimitMs = 5000;
constexpr qsizetype kReadChunk = 16 * 1024;
constexpr qsizetype kWriteChunk = 64 * 1024;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Keeps our ends clear of 0, 1 and 2, so that the child's dup2()s cannot
// overwrite one of them when this process runs with a standard stream closed.
int aboveStandardStreams(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool makePair(Fd &childEnd, Fd &ourEnd, bool socket)
{
    int fds[2];
    if (socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 : ::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // A pipe's read end is [0]; the socket's [0] serves as the child's stdin.
    const int child = socket ? fds[0] : fds[1];
    const int ours = socket ? fds[1] : fds[0];
    childEnd.reset(aboveStandardStreams(child));
    ourEnd.reset(aboveStandardStreams(ours));
    if (!childEnd.isOpen() || !ourEnd.isOpen())
        return false;
    return ::fcntl(ourEnd.get(), F_SETFL, ::fcntl(ourEnd.get(), F_GETFL) | O_NONBLOCK) == 0;
}

// NUL-terminated strings for argv and envp.
class CStrings {
public:
    void add(QByteArray text)
    {
        m_storage.push_back(std::move(text));
        m_pointers.clear();
    }
    char **data()
    {
        m_pointers.clear();
        for (QByteArray &text : m_storage)
            m_pointers.push_back(text.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char *> m_pointers;
};

// The leader is looked at without reaping it: while it stays a zombie its
// pid, and so the group's id, cannot go to another process.
bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD; // reaped behind our back (SIGCHLD ignored)
    return info.si_pid == pid;
}

std::optional<int> reap(pid_t pid)
{
    const QDeadlineTimer limit(kReapLimitMs);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        if (limit.hasExpired()) {
            qCWarning(lcMail) << "child process" << pid << "does not end even after SIGKILL";
            return std::nullopt;
        }
        ::poll(nullptr, 0, 5);
    }
}

void killGroup(pid_t pid, int graceMs)
{
    ::kill(-pid, SIGTERM);
    const QDeadlineTimer grace(graceMs);
    while (!hasEnded(pid) && !grace.hasExpired())
        ::poll(nullptr, 0, 5);
    // Also what the leader left behind, and what ignores SIGTERM.
    ::kill(-pid, SIGKILL);
}

// Reads what the pipe has into `buffer`, one byte past `limit` at most so
// that an overflow shows. The buffer grows into new memory only after the
// old is wiped, and read() writes straight into it.
ssize_t readSecret(int fd, QByteArray &buffer, qsizetype limit)
{
    const qsizetype chunk = std::min(kReadChunk, limit + 1 - buffer.size());
    if (chunk <= 0)
        return 0;
    if (buffer.capacity() - buffer.size() < chunk) {
        QByteArray larger;
        larger.reserve(std::min(limit + 1, std::max(2 * buffer.capacity(), buffer.size() + chunk)));
        larger.append(buffer.constData(), buffer.size());
        buffer.fill('\0');
        buffer.swap(larger);
    }
    const qsizetype before = buffer.size();
    buffer.resize(before + chunk); // within the capacity: no reallocation
    const ssize_t got = ::read(fd, buffer.data() + before, size_t(chunk));
    const int error = errno;
    buffer.resize(before + std::max<ssize_t>(got, 0));
    errno = error; // for the caller to tell EAGAIN from a real error
    return got;
}

void wipe(QByteArray &bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

QString errorText(const QByteArray &errors)
{
    return QString::fromUtf8(errors.trimmed());
}

// The child as started: its pid and our ends of its three streams.
struct Child {
    pid_t pid = -1;
    Fd in, out, err;
};

// Starts the child in a session of its own; 0, or the errno why it did not start.
int spawn(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment, Child &child)
{
    // stdin is a socket so that writing to a child that has gone away gives
    // EPIPE (MSG_NOSIGNAL) rather than a SIGPIPE for the whole program.
    Fd childIn, childOut, childErr;
    if (!makePair(childIn, child.in, true) || !makePair(childOut, child.out, false) ||
        !makePair(childErr, child.err, false))
        return errno;

    CStrings argv, envp;
    const QByteArray path = QFile::encodeName(program);
    argv.add(path);
    for (const QString &argument : arguments)
        argv.add(argument.toLocal8Bit());
    const bool inherit = environment.inheritsFromParent();
    if (!inherit)
        for (const QString &variable : environment.toStringList())
            envp.add(variable.toLocal8Bit());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childErr.get(), STDERR_FILENO);
    // Nothing of ours leaks into the child, also what other threads opened
    // without close-on-exec.
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    // A session of its own: its own process group, and no controlling
    // terminal, so that nothing it starts can prompt on ours. Signal
    // dispositions and the mask are reset to what a program expects.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t signalSet;
    sigemptyset(&signalSet);
    posix_spawnattr_setsigmask(&attributes, &signalSet);
    sigfillset(&signalSet);
    posix_spawnattr_setsigdefault(&attributes, &signalSet);

    char **const envpData = inherit ? environ : envp.data();
    const int spawned =
        path.contains('/') ? ::posix_spawn(&child.pid, path.constData(), &actions, &attributes, argv.data(), envpData)
                           : ::posix_spawnp(&child.pid, path.constData(), &actions, &attributes, argv.data(), envpData);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

// What passes between us and a running child: its input written, its
// output and standard error read, until it ends or the run is cut short.
class Exchange {
public:
    Exchange(Child &child, const QByteArray &input, qsizetype outputLimit)
        : m_child(child), m_input(input), m_outputLimit(outputLimit)
    {
        if (m_input.isEmpty())
            m_child.in.reset();
    }

    // Returns how the run was cut short, or nothing when the child ended.
    std::optional<ChildResult::Ending> run(QDeadlineTimer deadline, const Cancellation &cancellation);

    QByteArray output, errors;

private:
    void writeInput();
    bool readOutput(); // false: more than the limit
    void readErrors();

    Child &m_child;
    const QByteArray &m_input;
    const qsizetype m_outputLimit;
    qsizetype m_written = 0;
};

std::optional<ChildResult::Ending> Exchange::run(QDeadlineTimer deadline, const Cancellation &cancellation)
{
    // Tells at once when the leader has ended; without it, polling in short slices.
#ifdef SYS_pidfd_open
    Fd ended(int(::syscall(SYS_pidfd_open, m_child.pid, 0)));
#else
    Fd ended;
#endif
    bool leaderEnded = false;
    QDeadlineTimer drainUntil(QDeadlineTimer::Forever);
    for (;;) {
        if (!leaderEnded && hasEnded(m_child.pid)) {
            leaderEnded = true;
            drainUntil.setRemainingTime(kDrainAfterExitMs);
            m_child.in.reset();
            ended.reset();
        }
        // A child that has finished its work counts as finished, stop or not:
        // a sendmail that took the message must not be told it failed.
        if (cancellation.isCancelled())
            return leaderEnded ? std::nullopt : std::optional(ChildResult::Ending::Cancelled);
        if (leaderEnded && ((!m_child.out.isOpen() && !m_child.err.isOpen()) || drainUntil.hasExpired()))
            return std::nullopt;
        if (deadline.hasExpired())
            return leaderEnded ? std::nullopt : std::optional(ChildResult::Ending::TimedOut);

        enum { Cancel, In, Out, Err, Ended, Count };
        pollfd fds[Count] = {{cancellation.waker->fd(), POLLIN, 0},
                             {m_child.in.get(), POLLOUT, 0},
                             {m_child.out.get(), POLLIN, 0},
                             {m_child.err.get(), POLLIN, 0},
                             {ended.get(), POLLIN, 0}};
        QDeadlineTimer wakeAt = std::min(deadline, drainUntil);
        if (!leaderEnded && !ended.isOpen())
            wakeAt = std::min(wakeAt, QDeadlineTimer(10));
        const qint64 remaining = wakeAt.remainingTime();
        const int timeout = remaining < 0 ? 60000 : int(std::min<qint64>(remaining, 60000));
        if (::poll(fds, Count, timeout) <= 0)
            continue;

        if (fds[In].revents)
            writeInput();
        if (fds[Out].revents && !readOutput())
            return ChildResult::Ending::OutputTooLong;
        if (fds[Err].revents)
            readErrors();
    }
}

void Exchange::writeInput()
{
    const ssize_t sent =
        ::send(m_child.in.get(), m_input.constData() + m_written,
               size_t(std::min(kWriteChunk, m_input.size() - m_written)), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0)
        m_written += sent;
    // A child that stops reading its input may do so.
    if (m_written == m_input.size() || (sent < 0 && errno != EAGAIN && errno != EINTR))
        m_child.in.reset();
}

bool Exchange::readOutput()
{
    const ssize_t got = readSecret(m_child.out.get(), output, m_outputLimit);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
        m_child.out.reset();
    return output.size() <= m_outputLimit;
}

void Exchange::readErrors()
{
    char chunk[4096];
    const ssize_t got = ::read(m_child.err.get(), chunk, sizeof chunk);
    if (got > 0)
        errors.append(chunk, std::min<qsizetype>(got, kErrorLimit - errors.size()));
    else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        m_child.err.reset();
}

// The result of a run cut short; what the child printed is wiped.
ChildResult cutShort(const QString &program, ChildResult::Ending cut, qsizetype outputLimit, QByteArray &output)
{
    wipe(output);
    ChildResult result;
    result.ending = cut;
    switch (cut) {
    case ChildResult::Ending::Cancelled:
        result.error = QStringLiteral("%1 was stopped").arg(program);
        break;
    case ChildResult::Ending::TimedOut:
        result.error = QStringLiteral("%1 did not finish in time").arg(program);
        break;
    default:
        result.error = QStringLiteral("%1 printed more than %2 bytes").arg(program).arg(outputLimit);
        break;
    }
    return result;
}

// The result of a child that ended of itself, after its wait status.
ChildResult finished(const QString &program, std::optional<int> status, QByteArray &output, const QByteArray &errors)
{
    ChildResult result;
    if (status && WIFEXITED(*status)) {
        result.ending = ChildResult::Ending::Exited;
        result.exitCode = WEXITSTATUS(*status);
        result.output = std::move(output);
        result.error = errorText(errors);
        return result;
    }
    wipe(output);
    result.ending = ChildResult::Ending::Crashed;
    if (status && WIFSIGNALED(*status)) {
        result.exitCode = WTERMSIG(*status);
        result.error = QStringLiteral("%1 was killed by signal %2 (%3)")
                           .arg(program)
                           .arg(result.exitCode)
                           .arg(QString::fromLocal8Bit(::strsignal(result.exitCode)));
    } else {
        result.error = QStringLiteral("%1 ended, but how is not known").arg(program);
    }
    if (const QString text = errorText(errors); !text.isEmpty())
        result.error += QStringLiteral(": ") + text;
    return result;
}

} // namespace

ChildResult runChild(const QString &program, const QStringList &arguments, const QByteArray &input,
                     const QProcessEnvironment &environment, qsizetype outputLimit, QDeadlineTimer deadline,
                     const Cancellation &cancellation)
{
    ChildResult result;
    if (cancellation.isCancelled()) {
        result.ending = ChildResult::Ending::Cancelled;
        result.error = QStringLiteral("stopped before %1 was started").arg(program);
        return result;
    }
    Child child;
    if (const int failed = program.isEmpty() ? ENOENT : spawn(program, arguments, environment, child); failed != 0) {
        result.ending = ChildResult::Ending::FailedToStart;
        result.error = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(failed)));
        return result;
    }

    Exchange exchange(child, input, outputLimit);
    const std::optional<ChildResult::Ending> cut = exchange.run(deadline, cancellation);
    if (cut)
        killGroup(child.pid, *cut == ChildResult::Ending::Cancelled ? kCancelGraceMs : kTermGraceMs);
    const std::optional<int> status = reap(child.pid);
    child.in.reset();
    child.out.reset();
    child.err.reset();
    if (cut)
        return cutShort(program, *cut, outputLimit, exchange.output);
    return finished(program, status, exchange.output, exchange.errors);
}

} // namespace mail
