#include "switching/serialportlink.h"

#include "switching/logging.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace switching {

namespace {

QString fixFor(QSerialPort::SerialPortError error, const QString &path)
{
    switch (error) {
    case QSerialPort::PermissionError:
        // Also what a port held by another program (its lock file) gives.
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0)
            return QStringLiteral("another program holds the port (is Dovrask already running?)");
        return portPermissionFix(path);
    case QSerialPort::DeviceNotFoundError:
        return QStringLiteral("plug the board in, or set serial/port (ls -l /dev/serial/by-id/)");
    default:
        return {};
    }
}

// What stands at `path` when it cannot be a serial port; empty when it
// may be one. A device that takes no line settings is no terminal.
QString notSerial(const QString &path, QSerialPort::SerialPortError error)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    const char *what = S_ISREG(info.st_mode)    ? "a regular file"
                       : S_ISDIR(info.st_mode)  ? "a directory"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                       : S_ISBLK(info.st_mode)  ? "a block device"
                                                : nullptr;
    if (what)
        return QStringLiteral("not a serial device but %1").arg(QLatin1String(what));
    if (S_ISCHR(info.st_mode) && error == QSerialPort::UnsupportedOperationError)
        return QStringLiteral("not a serial device: character device %1,%2 is no terminal")
            .arg(major(info.st_rdev))
            .arg(minor(info.st_rdev));
    return {};
}

// Linux's pseudo-terminal slaves (/dev/pts/N): what socat or a terminal
// emulator gives in place of a board.
bool isPseudoTerminal(int fd)
{
    struct stat info {};
    return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && major(info.st_rdev) >= 136
           && major(info.st_rdev) < 144;
}

// Why the port did not open, and what to do about it.
QString openFailure(const QSerialPort &port, const QString &path)
{
    if (const QString other = notSerial(path, port.error()); !other.isEmpty())
        return other + QStringLiteral(" - set serial/port to the board's port (ls -l /dev/serial/by-id/)");
    const QString fix = fixFor(port.error(), path);
    return port.errorString() + (fix.isEmpty() ? QString() : QStringLiteral(" - ") + fix);
}

} // namespace

// A port of group root is meant for no user group: it needs a udev rule
// before any group helps.
QString portPermissionFix(const QString &path)
{
    const QString group = QFileInfo(QFileInfo(path).canonicalFilePath()).group();
    if (group.isEmpty() || group == QLatin1String("root"))
        return QStringLiteral("the port belongs to group root: give it to group dialout with a udev rule "
                              "(GROUP=\"dialout\"), then add the user to dialout (sudo adduser $USER dialout) "
                              "and log in again");
    return QStringLiteral("the port belongs to group %1: add the user to it (sudo adduser $USER %1) and log in "
                          "again")
        .arg(group);
}

QString checkSerialPort(const QString &path)
{
    QSerialPort port(path);
    if (port.open(QIODevice::ReadWrite)) {
        port.close();
        return {};
    }
    return openFailure(port, path);
}

SerialPortLink::SerialPortLink(const QString &portPath, QObject *parent, int retryMs)
    : SerialLink(parent), m_path(portPath)
{
    m_retry.setInterval(retryMs);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (tryOpen())
            m_retry.stop();
    });
    connect(&m_port, &QSerialPort::bytesWritten, this, &SerialPortLink::settle);
    connect(&m_port, &QSerialPort::errorOccurred, this, &SerialPortLink::onError);
    // The board sends nothing we use; drain so nothing piles up.
    connect(&m_port, &QSerialPort::readyRead, this, [this] { m_port.readAll(); });
}

SerialPortLink::~SerialPortLink()
{
    if (m_port.isOpen())
        m_port.flush();
    if (!m_held.isEmpty())
        qCWarning(lcSerial) << "ending with" << m_held.size() << "code(s) not written to" << m_path;
}

void SerialPortLink::open()
{
    m_wanted = true;
    if (!tryOpen())
        m_retry.start();
}

void SerialPortLink::writeCode(char code)
{
    if (m_held.size() >= kMaxHeldBytes) {
        qCWarning(lcSerial) << "more than" << kMaxHeldBytes << "codes held for" << m_path
                            << "- dropping the oldest";
        m_held.remove(0, 1);
        m_inFlight = qMax<qsizetype>(0, m_inFlight - 1);
    }
    m_held.append(code);
    pump();
}

bool SerialPortLink::tryOpen()
{
    // Line settings first, the opening last, so the port opens fully set up.
    m_port.setPortName(m_path);
    m_port.setBaudRate(QSerialPort::Baud9600);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setStopBits(QSerialPort::OneStop);
    // RTS cannot be asserted by hand under hardware flow control, so the
    // handshake is switched on once both lines are up.
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    if (!m_port.open(QIODevice::ReadWrite)) {
        const QString problem = QStringLiteral("serial port %1 not open: %2").arg(m_path, openFailure(m_port, m_path));
        if (problem != m_problem)
            qCWarning(lcSerial).noquote() << problem << "- retrying every" << m_retry.interval() / 1000.0 << "s";
        setProblem(problem);
        return false;
    }
    m_port.setRequestToSend(true);
    m_port.setDataTerminalReady(true);
    m_port.setFlowControl(QSerialPort::HardwareControl);
    m_inFlight = 0;
    qCInfo(lcSerial).noquote() << "serial port" << m_path << "open at 9600 8N1, RTS/CTS";
    setProblem({});
    pump();
    return true;
}

void SerialPortLink::pump()
{
    if (!m_port.isOpen() || m_inFlight >= m_held.size())
        return;
    const QByteArray unsent = m_held.mid(m_inFlight);
    const qint64 accepted = m_port.write(unsent);
    if (accepted < 0) {
        fail(m_port.errorString());
        return;
    }
    m_inFlight += accepted;
    // Put the bytes on the line now: a blocking pause may follow.
    m_port.flush();
    settle();
}

void SerialPortLink::settle()
{
    // What has left the port's buffer is with the driver: done. The
    // bytesWritten signal may come only later, after a failure has closed
    // the port, so the buffer is the measure.
    const qsizetype passed = m_inFlight - qsizetype(m_port.bytesToWrite());
    if (passed > 0) {
        m_held.remove(0, passed);
        m_inFlight -= passed;
    }
}

void SerialPortLink::onError(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError:
    case QSerialPort::TimeoutError:
        return;
    case QSerialPort::UnsupportedOperationError:
        // While opening: no terminal at all, which tryOpen reports.
        if (!m_port.isOpen())
            return;
        // A pseudo-terminal has no modem lines; the line itself still works.
        if (!m_modemLinesWarned) {
            m_modemLinesWarned = true;
            if (isPseudoTerminal(int(m_port.handle())))
                qCInfo(lcSerial).noquote() << m_path << "is a pseudo-terminal: it has no RTS, DTR or CTS lines to "
                                                        "set - the codes are written to it all the same";
            else
                qCInfo(lcSerial).noquote() << m_path << "refused a line setting:" << m_port.errorString();
        }
        m_port.clearError();
        return;
    case QSerialPort::DeviceNotFoundError:
    case QSerialPort::PermissionError:
    case QSerialPort::OpenError:
        return; // reported by tryOpen
    case QSerialPort::ResourceError:
        if (m_port.isOpen())
            fail(QStringLiteral("device removed or unavailable"));
        return;
    default:
        if (m_port.isOpen())
            fail(m_port.errorString());
        return;
    }
}

void SerialPortLink::fail(const QString &what)
{
    // Close at the first error: a vanished device keeps raising errors until closed.
    settle();
    m_port.close();
    m_port.clearError();
    m_inFlight = 0;
    const QString problem = QStringLiteral("serial port %1 lost: %2").arg(m_path, what);
    qCWarning(lcSerial).noquote() << problem << "-" << m_held.size()
                                  << "code(s) held, reopening every" << m_retry.interval() / 1000.0
                                  << "s";
    setProblem(problem);
    if (m_wanted)
        m_retry.start();
}

void SerialPortLink::setProblem(const QString &problem)
{
    if (problem == m_problem)
        return;
    m_problem = problem;
    Q_EMIT problemChanged(problem);
}

} // namespace switching
