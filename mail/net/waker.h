#pragma once

// A wake-up that a thread blocked in poll() can wait on beside its socket:
// any thread signals it, the waiting thread drains it.

namespace mail {

class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;

    void signal();
    void drain();
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace mail
