#pragma once

// A server on 127.0.0.1 that greets, then answers each line it gets with
// the next of `answers` (the last one again when they run out), taking a
// message after a 354 as SMTP does; every byte after `byteDelayMs`. An
// answer "CLOSE" hangs up. Each connection starts the script anew.

#include <QByteArray>
#include <QByteArrayList>
#include <QMutex>

#include <atomic>
#include <thread>

namespace testutil {

class CannedServer {
public:
    CannedServer(QByteArray greeting, QByteArrayList answers, int byteDelayMs = 0);
    ~CannedServer();
    CannedServer(const CannedServer &) = delete;
    CannedServer &operator=(const CannedServer &) = delete;

    int port() const { return m_port; }
    int connections() const { return m_connections; }
    // The lines the clients sent, with their line ends.
    QByteArrayList received() const;

private:
    void run();
    void serve(int client);

    QByteArray m_greeting;
    QByteArrayList m_answers;
    int m_delay;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable QMutex m_mutex;
    QByteArrayList m_received;
    std::thread m_thread;
};

} // namespace testutil
