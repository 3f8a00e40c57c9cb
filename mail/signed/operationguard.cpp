#include "mail/signed/operationguard.h"

#include "mail/net/mailconnection.h"
#include "mail/net/waker.h"

#include <gpgme++/context.h>

#include <QDir>
#include <QFile>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace mail {

namespace {

// How often a running operation is looked at: its output is read then.
constexpr int kTurnMs = 2;

} // namespace

void killHelpers(const QString &keyring)
{
    const QByteArray home = QFile::encodeName(keyring);
    // GPGME forks twice: its helpers are no children of ours, but stay in
    // our process group.
    const QByteArray group = QByteArray::number(::getpgrp());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold anything but the last ')'.
        const QByteArray line = stat.read(4096);
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.value(2) != group || pid == ::getpid())
            continue;
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!command.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = command.read(64 * 1024).split('\0');
        for (qsizetype i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == "--homedir" && arguments[i + 1] == home)
                ::kill(pid, SIGKILL);
    }
}

bool runBounded(GpgME::Context &context, const QString &keyring, QDeadlineTimer deadline, const Cancellation &stop,
                const std::function<GpgME::Error()> &start, const std::function<qint64()> &progress, QString *why)
{
    if (const GpgME::Error error = start()) {
        *why = QString::fromUtf8(error.asString());
        return false;
    }
    pollfd stopped{stop.waker->fd(), POLLIN, 0};
    qint64 read = -1;
    while (!context.poll()) {
        if (stop.isCancelled() || deadline.hasExpired()) {
            // Ends the operation here and now, its helper with it.
            context.cancelPendingOperationImmediately();
            // The cancel is reported as the operation's end; taken here, it
            // is not found by the next context made at the same address.
            context.poll();
            killHelpers(keyring);
            *why = stop.isCancelled() ? QStringLiteral("the panel stops") : QStringLiteral("took too long");
            return false;
        }
        // A large signed part goes through the pipe a buffer a turn.
        const qint64 now = progress();
        ::poll(&stopped, 1, now != read ? 0 : kTurnMs);
        read = now;
    }
    if (const GpgME::Error error = context.lastError(); error) {
        *why = QString::fromUtf8(error.asString());
        return false;
    }
    return true;
}

OperationGuard::OperationGuard(GpgME::Context &context, const QString &keyring, QDeadlineTimer deadline,
                               const Cancellation &stop)
    : m_done(std::make_unique<Waker>())
{
    m_thread = std::thread([this, &context, keyring, deadline, &stop] {
        pollfd fds[2] = {{m_done->fd(), POLLIN, 0}, {stop.waker->fd(), POLLIN, 0}};
        for (;;) {
            if (stop.isCancelled())
                break;
            const qint64 remaining = deadline.remainingTime();
            if (remaining == 0)
                break;
            const int ready = ::poll(fds, 2, remaining < 0 ? -1 : int(std::min<qint64>(remaining, 60000)));
            if (ready > 0 && (fds[0].revents & POLLIN))
                return; // the operation ended in time
        }
        m_fired = true;
        // Thread-safe: the operation sees it at its next turn and kills its helper.
        context.cancelPendingOperation();
        killHelpers(keyring);
    });
}

OperationGuard::~OperationGuard()
{
    m_done->signal();
    m_thread.join();
}

} // namespace mail
