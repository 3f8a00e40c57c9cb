/*
 * Creates directories and files with modes for their owner alone, and opens an existing file only
 * when it is a regular one of the user's. An OwnFile looks at the path, opens it and then puts
 * what it opened to the same test, since the name may have changed hands in between.
 * readPrivateFile builds on that and passes the descriptor to a QFile. A descriptor has one owner
 * at a time, which closes it.
 */
#include "mail/local/privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mail {

namespace {

// Reads errno as it stands, so it must be called before close, unlink or anything else that may
// change it.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// Tries the plain mkdir first and makes parents only on ENOENT. A directory that exists is
// accepted after checks of its kind and owner, so a second call for the same path succeeds.
bool makePrivateDirectory(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0) {
        if (errno == ENOENT) {
            const QString parent = QFileInfo(path).path();
            if (parent != path && QDir().mkpath(parent) && ::mkdir(name.constData(), 0700) == 0)
                return true;
        }
        // Looked at anew: the second mkdir may have failed with EEXIST because another process was
        // quicker, and that directory gets the checks below too.
        if (errno != EEXIST) {
            *error = QStringLiteral("cannot create %1: %2").arg(path, systemError());
            return false;
        }
        // lstat, so that a symbolic link to a directory is refused. Of the mode only the owner's
        // bits are kept: 0755 becomes 0700, 0550 becomes 0500.
        struct stat info {};
        if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            *error = QStringLiteral("%1 is not a directory").arg(path);
            return false;
        }
        // Another user could put messages into it that we would send.
        if (info.st_uid != ::geteuid()) {
            *error = QStringLiteral("%1 belongs to another user").arg(path);
            return false;
        }
        // Made by an earlier version, or by hand: keep it to the user.
        if ((info.st_mode & 077) != 0 && ::chmod(name.constData(), info.st_mode & 0700) != 0) {
            *error = QStringLiteral("cannot make %1 private: %2").arg(path, systemError());
            return false;
        }
    }
    return true;
}

bool writePrivateFile(const QString &path, const QByteArray &data, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // With O_EXCL this fails when anything has the name already, so an existing file is neither
    // overwritten nor removed by the clean-up below.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, systemError());
        return false;
    }
    qsizetype done = 0;
    // write may take less than asked: of 10 bytes with 4 written, the next round offers the 6 from
    // offset 4.
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = QStringLiteral("cannot write %1: %2").arg(path, systemError());
            ::close(fd);
            ::unlink(name.constData());
            return false;
        }
        done += written;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, systemError());
        ::unlink(name.constData());
        return false;
    }
    return true;
}

namespace {

OwnFile::Problem problemOf(const struct stat &info)
{
    if (S_ISLNK(info.st_mode))
        return OwnFile::Problem::Link;
    if (S_ISDIR(info.st_mode))
        return OwnFile::Problem::Directory;
    if (!S_ISREG(info.st_mode))
        return OwnFile::Problem::Special;
    // Root may read anyone's file; the panel must not show it as mail.
    if (info.st_uid != ::geteuid())
        return OwnFile::Problem::OtherUser;
    return OwnFile::Problem::None;
}

} // namespace

OwnFile::OwnFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // On Linux, open with O_NOFOLLOW reports a link as ELOOP, so a link put there after the lstat
    // gets the same problem as one the lstat saw.
    const auto failed = [this](int error) {
        m_error = error;
        m_problem = error == ENOENT ? Problem::Missing : error == ELOOP ? Problem::Link : Problem::Failed;
    };
    if (::lstat(name.constData(), &m_info) != 0) {
        failed(errno);
        return;
    }
    if ((m_problem = problemOf(m_info)) != Problem::None)
        return;
    // Swapped since the look: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a
    // FIFO or terminal from holding the open, O_NOCTTY keeps a terminal from
    // becoming ours, and the fstat below refuses them.
    int fd;
    do
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failed(errno);
        return;
    }
    // From here m_info describes the file actually opened, not what had the name at the lstat.
    if (::fstat(fd, &m_info) != 0) {
        failed(errno);
        ::close(fd);
        return;
    }
    if ((m_problem = problemOf(m_info)) != Problem::None) {
        ::close(fd);
        return;
    }
    // O_NONBLOCK stays: a regular file never blocks.
    m_fd = fd;
}

OwnFile::~OwnFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString OwnFile::what() const
{
    switch (m_problem) {
    case Problem::None:
        return QStringLiteral("a regular file");
    case Problem::Missing:
        return QStringLiteral("no such file");
    case Problem::Link:
        return QStringLiteral("a symbolic link");
    case Problem::Directory:
        return QStringLiteral("a directory");
    case Problem::Special:
        if (S_ISFIFO(m_info.st_mode))
            return QStringLiteral("a FIFO");
        if (S_ISCHR(m_info.st_mode))
            return QStringLiteral("a character device");
        if (S_ISBLK(m_info.st_mode))
            return QStringLiteral("a block device");
        if (S_ISSOCK(m_info.st_mode))
            return QStringLiteral("a socket");
        return QStringLiteral("not a regular file");
    case Problem::OtherUser:
        return QStringLiteral("a file of uid %1").arg(m_info.st_uid);
    case Problem::Failed:
        break;
    }
    return QString::fromLocal8Bit(std::strerror(m_error));
}

// Leaves -1 behind, so the destructor closes nothing; a second call, or one on a refused file,
// returns -1.
int OwnFile::release()
{
    return std::exchange(m_fd, -1);
}

// The descriptor is given up only once the QFile has taken it; when that open fails, the
// destructor still closes it.
bool OwnFile::moveInto(QFile *file)
{
    if (m_fd < 0 || !file->open(m_fd, QIODevice::ReadOnly, QFile::AutoCloseHandle))
        return false;
    m_fd = -1;
    return true;
}

std::optional<QByteArray> readPrivateFile(const QString &path, qsizetype limit, QString *error)
{
    OwnFile own(path);
    if (!own.isOpen()) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, own.what());
        return std::nullopt;
    }
    QFile file;
    if (!own.moveInto(&file)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QByteArray data = file.read(limit);
    // read gives an empty array at a fault as well as for an empty file; error() tells them apart.
    // A file longer than `limit` comes back cut, with no error.
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return data;
}

// Best effort: a directory that cannot be opened or synced goes unreported.
void syncDirectory(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace mail
