#pragma once

// A TCP proxy on 127.0.0.1 in a thread of its own, between the panel and a
// server: it can delay every answer, or stall (stop answering at all), and
// it counts the traffic it carries.

#include <atomic>
#include <thread>

namespace testutil {

class Proxy {
public:
    explicit Proxy(int targetPort);
    ~Proxy();
    int port() const { return m_port; }

    // Answers from the server are held this long before they go on.
    void setDelayMs(int ms) { m_delayMs = ms; }
    // While stalled nothing is passed on in either direction.
    void setStalled(bool stalled) { m_stalled = stalled; }
    // Drops every connection (as a server that died would).
    void dropConnections() { m_drop = true; }

    long long bytesToServer() const { return m_toServer; }
    long long bytesToClient() const { return m_toClient; }
    // Client sends that were followed by an answer: one per round trip.
    long long roundTrips() const { return m_roundTrips; }

private:
    void run();

    int m_listen = -1;
    int m_port = 0;
    int m_targetPort;
    std::atomic<int> m_delayMs{0};
    std::atomic<bool> m_stalled{false}, m_drop{false}, m_stop{false};
    std::atomic<long long> m_toServer{0}, m_toClient{0}, m_roundTrips{0};
    std::thread m_thread;
};

} // namespace testutil
