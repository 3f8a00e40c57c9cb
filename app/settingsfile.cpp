#include "app/settingsfile.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

QString whatIsThere(const struct stat &info)
{
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(info.st_mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(info.st_mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(info.st_mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(info.st_mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString SettingsFile::usualPath()
{
    // Where QSettings() keeps the application's settings, found without
    // constructing one: that reads the file.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
           + QCoreApplication::organizationName() + QLatin1Char('/') + QCoreApplication::applicationName()
           + QStringLiteral(".conf");
}

SettingsFile::SettingsFile(const QString &path) : m_path(path.isEmpty() ? usualPath() : path)
{
    const QByteArray name = QFile::encodeName(m_path);
    struct stat info {};
    // A look first: opening a FIFO or a terminal can wait or act.
    if (::stat(name.constData(), &info) != 0) {
        const int error = errno;
        struct stat link {};
        if (error == ELOOP)
            refuse(QStringLiteral("is a loop of symbolic links"));
        else if (error == ENOENT && ::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode))
            refuse(QStringLiteral("is a symbolic link to %1, which does not exist")
                       .arg(QFile::symLinkTarget(m_path)));
        else if (error != ENOENT)
            refuse(QStringLiteral("cannot be looked at: %1").arg(systemError(error)));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        refuse(QStringLiteral("is ") + whatIsThere(info));
        return;
    }
    int fd;
    do
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        refuse(errno == ELOOP ? QStringLiteral("is a loop of symbolic links")
                              : QStringLiteral("cannot be opened: %1").arg(systemError(errno)));
        return;
    }
    // Swapped since the look: what is open now is what counts.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        refuse(QStringLiteral("is ") + whatIsThere(info));
        ::close(fd);
        return;
    }
    if (info.st_size > kMaxBytes) {
        refuse(QStringLiteral("is %1 bytes long, more than the %2 KiB a settings file may hold")
                   .arg(info.st_size)
                   .arg(kMaxBytes / 1024));
        ::close(fd);
        return;
    }
    // One byte more than the bound tells a file that grew since the look.
    m_text.resize(kMaxBytes + 1);
    qsizetype done = 0;
    while (done < m_text.size()) {
        const ssize_t got = ::read(fd, m_text.data() + done, size_t(m_text.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            m_text.clear();
            refuse(QStringLiteral("cannot be read: %1").arg(systemError(error)));
            return;
        }
        if (got == 0)
            break;
        done += got;
    }
    ::close(fd);
    m_text.truncate(done);
    if (done > kMaxBytes) {
        m_text.clear();
        refuse(QStringLiteral("holds more than the %1 KiB a settings file may hold").arg(kMaxBytes / 1024));
        return;
    }
    if (m_text.count('\n') + (m_text.endsWith('\n') ? 0 : 1) > kMaxLines) {
        m_text.clear();
        refuse(QStringLiteral("holds more than the %1 lines a settings file may hold").arg(kMaxLines));
        return;
    }
    m_state = State::Read;
    m_store = std::make_unique<QSettings>(m_path, QSettings::IniFormat);
}

SettingsFile::~SettingsFile() = default;

void SettingsFile::refuse(const QString &what)
{
    m_state = State::Refused;
    m_refusal = QStringLiteral("%1 %2 - not read, every setting has its default").arg(m_path, what);
}

} // namespace app
