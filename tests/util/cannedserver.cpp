/*
 * Plays a scripted line protocol on a thread of its own, which accepts clients and serves them one
 * after another. The constructor sets the port before the thread starts, so it can be read without
 * a lock, while the received lines are shared under m_mutex. The destructor raises m_stop, which
 * both loops check at least about every 50 ms.
 */
#include "util/cannedserver.h"

#include <QDeadlineTimer>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testutil {

CannedServer::CannedServer(QByteArray greeting, QByteArrayList answers, int byteDelayMs)
    : m_greeting(std::move(greeting)), m_answers(std::move(answers)), m_delay(byteDelayMs)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one and getsockname() tells which. If a
    // step fails, m_port stays 0.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(m_listener, 4) == 0
        && ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

CannedServer::~CannedServer()
{
    m_stop = true;
    // The thread still polls the listener, so it has to end before the listener is closed.
    m_thread.join();
    ::close(m_listener);
}

QByteArrayList CannedServer::received() const
{
    const QMutexLocker lock(&m_mutex);
    return m_received;
}

void CannedServer::run()
{
    while (!m_stop) {
        pollfd listening{m_listener, POLLIN, 0};
        if (::poll(&listening, 1, 50) > 0) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            ++m_connections;
            serve(client);
        }
    }
}

void CannedServer::serve(int client)
{
    QByteArray pending = m_greeting, received;
    int answered = 0;
    bool inData = false;
    QDeadlineTimer nextByte(0);
    while (!m_stop && client >= 0) {
        if (!pending.isEmpty() && nextByte.hasExpired()) {
            // With a delay, one byte goes out per turn: at 20 ms, the last of 5 bytes leaves about
            // 80 ms after the first.
            const qsizetype count = m_delay > 0 ? 1 : pending.size();
            if (::send(client, pending.constData(), size_t(count), MSG_NOSIGNAL) < 0)
                break;
            pending.remove(0, count);
            nextByte.setRemainingTime(m_delay);
        }
        // Sleeps until the next byte is due, but at most 50 ms: 20 ms left gives 20, and 200 gives
        // 50.
        const int wait = pending.isEmpty() ? 50 : int(std::clamp<qint64>(nextByte.remainingTime(), 0, 50));
        pollfd fd{client, POLLIN, 0};
        if (::poll(&fd, 1, wait) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, got);
        // One read may hold several lines or a part of one. The removal stands in the loop header
        // so that it also happens on continue; an unfinished line stays for the next read.
        for (qsizetype end; (end = received.indexOf('\n')) >= 0; received.remove(0, end + 1)) {
            const QByteArray line = received.left(end + 1);
            // Message lines are neither recorded nor answered. The lone dot is both, and its
            // answer sets inData anew.
            if (inData && line != ".\r\n")
                continue;
            {
                const QMutexLocker lock(&m_mutex);
                m_received << line;
            }
            if (m_answers.isEmpty())
                continue;
            const QByteArray answer = m_answers.value(answered++, m_answers.constLast());
            if (answer == "CLOSE") {
                ::close(client);
                // Returning here keeps the descriptor from being closed a second time below.
                return;
            }
            inData = answer.startsWith("354");
            pending += answer;
        }
    }
    if (client >= 0)
        ::close(client);
}

} // namespace testutil
