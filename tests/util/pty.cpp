/*
 * Gives serial-line tests two far ends to write to: a pseudo-terminal inside the test, whose
 * master side read() collects, and a socat process that copies a pty at a fixed path into a file.
 * With the second, a test calls start(), lets the panel write through the link and compares the
 * whole file. The waits for data keep the Qt event loop turning, because the panel's writes depend
 * on it.
 */
#include "util/pty.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace testutil {

Pty::Pty()
{
    char name[256] = {};
    // The slave stays open here too: on Linux the master reports a hangup once no slave descriptor
    // is left, for example while the panel reopens its port.
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    // Raw mode turns off echo and newline translation, so the master sees the bytes exactly as
    // written.
    termios raw{};
    tcgetattr(m_slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_slave, TCSANOW, &raw);
}

Pty::~Pty()
{
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

QByteArray Pty::read(int want, int timeoutMs)
{
    QByteArray data;
    QDeadlineTimer deadline(timeoutMs);
    while (data.size() < want && !deadline.hasExpired()) {
        // The panel's port writes from the event loop; keep it turning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        pollfd fd{m_master, POLLIN, 0};
        // The 1 ms limit returns quickly to the event loop. One read takes up to 256 bytes, so the
        // result can be longer than `want`, or shorter after a timeout.
        if (::poll(&fd, 1, 1) > 0 && (fd.revents & POLLIN)) {
            char buffer[256];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0)
                data.append(buffer, n);
        }
    }
    return data;
}

termios Pty::slaveAttributes() const
{
    termios attributes{};
    tcgetattr(m_slave, &attributes);
    return attributes;
}

SocatPty::SocatPty(QString linkPath, QString outputFile)
    : m_link(std::move(linkPath)), m_output(std::move(outputFile))
{
}

SocatPty::~SocatPty()
{
    stop();
}

bool SocatPty::start()
{
    // Append mode keeps what earlier runs wrote, so output() spans a stop() and a new start().
    m_process.start(QStringLiteral("socat"),
                    {QStringLiteral("-u"),
                     QStringLiteral("PTY,link=%1,rawer").arg(m_link),
                     QStringLiteral("OPEN:%1,creat,append").arg(m_output)});
    if (!m_process.waitForStarted(3000))
        return false;
    // A started process has not necessarily made its link yet, so wait for the path itself.
    QDeadlineTimer deadline(5000);
    while (!QFileInfo::exists(m_link) && !deadline.hasExpired())
        QThread::msleep(10);
    return QFileInfo::exists(m_link);
}

void SocatPty::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    m_process.waitForFinished(3000);
}

QByteArray SocatPty::output() const
{
    QFile file(m_output);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool SocatPty::waitForOutput(const QByteArray &expected, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (output() == expected)
            return true;
        QTest::qWait(20);
    }
    // One last look catches bytes that arrived during the final wait.
    return output() == expected;
}

} // namespace testutil
