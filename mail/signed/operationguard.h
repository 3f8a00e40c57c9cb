#pragma once

// Bounds a GnuPG operation in time: a helper process that hangs (or a
// signature made to keep it busy) must not hold the inbox worker beyond
// its usual bounds, nor the panel's stop.
//
// runBounded starts the operation asynchronously and drives it itself,
// ending it with gpgme_cancel (which drops the helper) at the deadline or
// the stop. Key listings run on GPGME's own loop, which cannot be driven
// so: OperationGuard cancels them from a thread of its own, which GPGME
// sees at the helper's next output.

#include <QDeadlineTimer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace GpgME {
class Context;
class Error;
}

namespace mail {

struct Cancellation;
class Waker;

// False with `why` set when the operation was ended, or could not start.
// `keyring`: the home the helpers run on, which names them for the kill.
// `progress` tells how far the helper has read its input: while it moves,
// the next turn comes at once, else after a short pause.
bool runBounded(GpgME::Context &context, const QString &keyring, QDeadlineTimer deadline, const Cancellation &stop,
                const std::function<GpgME::Error()> &start, const std::function<qint64()> &progress, QString *why);

// GPGME's cancel leaves a helper that reads nothing running: the
// processes of this process group that run on `keyring` are killed.
void killHelpers(const QString &keyring);

class OperationGuard {
public:
    OperationGuard(GpgME::Context &context, const QString &keyring, QDeadlineTimer deadline, const Cancellation &stop);
    ~OperationGuard();
    OperationGuard(const OperationGuard &) = delete;
    OperationGuard &operator=(const OperationGuard &) = delete;

    bool fired() const { return m_fired.load(); }

private:
    std::unique_ptr<Waker> m_done;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

} // namespace mail
