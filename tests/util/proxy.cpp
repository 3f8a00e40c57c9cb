/*
 * Relays TCP connections from a loopback port to a target port on the same machine, delays the
 * answers and counts bytes and round trips. One thread does it all in run(): client data is passed
 * on at once, while server data waits in a queue per connection until it is due. The connections
 * are local to that thread and need no lock; the outside steers it through m_stop, m_drop,
 * m_stalled and m_delayMs.
 */
#include "util/proxy.h"

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testutil {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    Clock::time_point due;
    std::string data;
};

// One client and its own connection to the target. A client of -1 marks the pair as closed and
// ready for removal.
struct Pair {
    int client = -1, server = -1;
    std::deque<Pending> toClient; // held answers
    bool awaitingAnswer = false;
};

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send() may take only a part of the data, so this goes on until all is out. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a signal that would end the process.
bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

Proxy::Proxy(int targetPort) : m_targetPort(targetPort)
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(m_listen, 16);
    socklen_t length = sizeof address;
    ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length);
    // The bind asked for port 0, so the number the system chose is read back here, before the
    // thread starts.
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

Proxy::~Proxy()
{
    m_stop = true;
    // run() uses the listener until it returns, so joining comes before closing.
    m_thread.join();
    ::close(m_listen);
}

void Proxy::run()
{
    std::vector<Pair> pairs;
    // Only marks the pair, because callers are still looping over pairs; the erase at the top of
    // the next turn removes it.
    const auto closePair = [](Pair &pair) {
        ::close(pair.client);
        if (pair.server >= 0)
            ::close(pair.server);
        pair.client = -1;
    };
    while (!m_stop) {
        // exchange() reads and clears the request in one step, so one request drops the present
        // connections once and spares later ones.
        if (m_drop.exchange(false))
            for (Pair &pair : pairs)
                closePair(pair);
        std::erase_if(pairs, [](const Pair &p) { return p.client < 0; });

        // Pass on held answers that are due.
        const auto now = Clock::now();
        for (Pair &pair : pairs) {
            // Answers leave in the order they came, so one that is not due holds back those behind
            // it. With a delay of 40 ms, data read at 100 is sent from 140 on.
            while (!m_stalled && !pair.toClient.empty() && pair.toClient.front().due <= now) {
                const std::string &data = pair.toClient.front().data;
                m_toClient += (long long)data.size();
                if (!sendAll(pair.client, data.data(), data.size()))
                    closePair(pair);
                // data refers into the front element, so that is removed only after sending.
                pair.toClient.pop_front();
                if (pair.client < 0)
                    break;
            }
        }

        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        // While stalled, the connections are not read and their data waits in the system's
        // buffers, but new clients are still accepted.
        if (!m_stalled)
            for (const Pair &pair : pairs)
                if (pair.client >= 0) {
                    fds.push_back({pair.client, POLLIN, 0});
                    fds.push_back({pair.server, POLLIN, 0});
                }
        // The short timeout limits how late a due answer or a changed flag is noticed, to about 5
        // ms on a quiet line.
        if (::poll(fds.data(), nfds_t(fds.size()), 5) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? connectTo(m_targetPort) : -1;
            // When the target cannot be reached, the client is hung up on at once rather than left
            // waiting.
            if (server < 0) {
                if (client >= 0)
                    ::close(client);
            } else {
                pairs.push_back({client, server, {}, false});
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const size_t pairIndex = (i - 1) / 2;
            if (pairIndex >= pairs.size())
                continue;
            Pair &pair = pairs[pairIndex];
            // The pair may have been closed earlier in this same pass, and then its descriptors
            // must not be read.
            if (pair.client < 0)
                continue;
            const bool fromClient = fds[i].fd == pair.client;
            char buffer[65536];
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closePair(pair);
                continue;
            }
            if (fromClient) {
                m_toServer += n;
                pair.awaitingAnswer = true;
                if (!sendAll(pair.server, buffer, size_t(n)))
                    closePair(pair);
            } else {
                // Only the first data after a client's send counts, so an answer arriving in three
                // pieces is one round trip, and so are two sends before one answer.
                if (pair.awaitingAnswer) {
                    ++m_roundTrips;
                    pair.awaitingAnswer = false;
                }
                // The due time is fixed on arrival, so a later change of the delay does not move
                // data already queued.
                pair.toClient.push_back({Clock::now() + std::chrono::milliseconds(m_delayMs.load()),
                                         std::string(buffer, size_t(n))});
            }
        }
    }
    for (Pair &pair : pairs)
        if (pair.client >= 0)
            closePair(pair);
}

} // namespace testutil
