/*
 * Creates, writes and reads files meant for the current user alone, using system calls where Qt
 * has no way to set the mode at creation or to refuse links. A caller makes the directory first,
 * writes a new file into it, and calls syncDirectory() after renaming or removing entries. Apart
 * from that last call, failures are reported through the error text, which is set only then.
 */
#include "mail/privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mail {

namespace {

// Reads errno, so it must run before any other call that could change it.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool makePrivateDirectory(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // Creating first and looking at the error afterwards leaves no gap between a check and the
    // creation. The mode is given here, so the directory is never open to others, even briefly.
    if (::mkdir(name.constData(), 0700) != 0) {
        if (errno == ENOENT) {
            // Missing parents are made by mkpath with its usual mode; only the last directory gets
            // 0700.
            const QString parent = QFileInfo(path).path();
            if (parent != path && QDir().mkpath(parent) && ::mkdir(name.constData(), 0700) == 0)
                return true;
        }
        if (errno != EEXIST) {
            *error = QStringLiteral("cannot create %1: %2").arg(path, systemError());
            return false;
        }
        struct stat info {};
        // lstat describes a link itself and not its target, so a link to a directory is rejected
        // here.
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
    // O_EXCL makes an existing name an error, so a file already there is neither overwritten nor
    // reused with its old mode.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, systemError());
        return false;
    }
    qsizetype done = 0;
    while (done < data.size()) {
        // A write may take only part of the data: if 4096 of 10000 bytes go out, the next round
        // starts at 4096. An interrupted call is repeated without moving on.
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
    // Some file systems report a failed write only at fsync or close, so success is returned only
    // after both.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, systemError());
        ::unlink(name.constData());
        return false;
    }
    return true;
}

std::optional<QByteArray> readPrivateFile(const QString &path, qsizetype limit, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, systemError());
        return std::nullopt;
    }
    QFile file;
    // On success the QFile owns the descriptor and closes it on every return below; if open fails,
    // it is still ours to close.
    if (!file.open(fd, QIODevice::ReadOnly, QFile::AutoCloseHandle)) {
        ::close(fd);
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QByteArray data = file.read(limit);
    // A failed read also gives an empty array, so the error state, not the size, tells it from an
    // empty file.
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return data;
}

void syncDirectory(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Errors are ignored: the rename or removal has already happened, and only its survival of a
    // crash is at stake.
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace mail
