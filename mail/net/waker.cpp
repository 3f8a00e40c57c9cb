/*
 * Wraps a non-blocking eventfd: signal() adds one to its counter, which makes the descriptor
 * readable, and drain() reads the counter back to zero, so signals sent before a drain merge into
 * one wake-up.
 */
#include "mail/net/waker.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace mail {

Waker::Waker() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Waker::signal()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
}

void Waker::drain()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(m_fd, &count, sizeof count);
}

} // namespace mail
