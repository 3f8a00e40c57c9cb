#include "util/privatebus.h"

#include <QFile>

namespace testutil {

PrivateBus::~PrivateBus()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    // The daemon is asked to end and gets up to 5 seconds, before the members, its directory among
    // them, are destroyed.
    m_daemon.terminate();
    m_daemon.waitForFinished(5000);
}

bool PrivateBus::start()
{
    const bool tcp = m_transport == Transport::Tcp;
    QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
    if (!m_dir.isValid() || !config.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the bus configuration");
        return false;
    }
    config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig>\n"
                                "  <type>session</type>\n"
                                "  <listen>%1</listen>\n"
                                // As a user's session bus allows, so that a burst of calls reaches the panel.
                                "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
                                "%2"
                                "  <policy context=\"default\">\n"
                                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                "    <allow eavesdrop=\"true\"/>\n"
                                "    <allow own=\"*\"/>\n"
                                "%3"
                                "  </policy>\n"
                                "</busconfig>\n")
                     .arg(tcp ? QStringLiteral("tcp:host=127.0.0.1,bind=127.0.0.1,port=0")
                              : QStringLiteral("unix:dir=") + m_dir.path(),
                          tcp ? QStringLiteral("  <auth>ANONYMOUS</auth>\n  <allow_anonymous/>\n") : QString(),
                          tcp ? QStringLiteral("    <allow user=\"*\"/>\n") : QString())
                     .toUtf8());
    config.close();
    m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                   QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted()) {
        m_error = QStringLiteral("dbus-daemon did not start (Debian package dbus-daemon)");
        return false;
    }
    while (!m_daemon.canReadLine()) {
        if (!m_daemon.waitForReadyRead()) {
            m_error = QString::fromLocal8Bit(m_daemon.readAllStandardError());
            return false;
        }
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    return !m_address.isEmpty();
}

} // namespace testutil
