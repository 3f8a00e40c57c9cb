#pragma once

// A session bus of the test's own (dbus-daemon, Debian package dbus-daemon)
// that starts no services, so that nothing installed on this machine answers
// and nothing the test does reaches the user's own bus.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace testutil {

class PrivateBus {
public:
    // Tcp: on 127.0.0.1 with anonymous sign-in, as a bus open to the network is.
    enum class Transport { Unix, Tcp };

    explicit PrivateBus(Transport transport = Transport::Unix) : m_transport(transport) {}
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool start();
    QString address() const { return m_address; }
    QString error() const { return m_error; }

private:
    Transport m_transport;
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
};

} // namespace testutil
