#pragma once

// Ends a GnuPG operation that takes too long or outlives the panel: a
// helper process that hangs (or a signature made to keep it busy) must not
// hold the inbox worker beyond its usual bounds. GPGME's own cancel is
// called from a thread of the guard's; the operation then ends with
// GPG_ERR_CANCELED and its helper is killed.

#include <QDeadlineTimer>

#include <atomic>
#include <memory>
#include <thread>

namespace GpgME {
class Context;
}

namespace mail {

struct Cancellation;
class Waker;

class OperationGuard {
public:
    OperationGuard(GpgME::Context &context, QDeadlineTimer deadline, const Cancellation &stop);
    ~OperationGuard();
    OperationGuard(const OperationGuard &) = delete;
    OperationGuard &operator=(const OperationGuard &) = delete;

    // The guard ended the operation: its time was up, or the panel stopped.
    bool fired() const { return m_fired.load(); }

private:
    std::unique_ptr<Waker> m_done;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

} // namespace mail
