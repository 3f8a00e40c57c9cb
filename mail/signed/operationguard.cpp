#include "mail/signed/operationguard.h"

#include "mail/net/mailconnection.h"
#include "mail/net/waker.h"

#include <gpgme++/context.h>

#include <poll.h>

namespace mail {

OperationGuard::OperationGuard(GpgME::Context &context, QDeadlineTimer deadline, const Cancellation &stop)
    : m_done(std::make_unique<Waker>())
{
    m_thread = std::thread([this, &context, deadline, &stop] {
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
    });
}

OperationGuard::~OperationGuard()
{
    m_done->signal();
    m_thread.join();
}

} // namespace mail
