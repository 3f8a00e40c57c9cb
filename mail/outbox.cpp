/*
 * Keeps a queue of messages as files in one directory. put() builds each file under tmp/ and
 * renames it into the queue once it is complete, and pending() lists the names that read(),
 * remove() and setAside() take. The directory itself is the only record of the queue, so a new
 * process finds what the last one left.
 */
#include "mail/outbox.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace mail {

namespace {

QString nextName()
{
    // Strictly increasing within the process even if the clock steps back.
    static QMutex mutex;
    static qint64 last = 0;
    const QMutexLocker lock(&mutex);
    // Two calls within the same millisecond still differ: at 5 ms the first gives 5000 and the
    // second 5001.
    last = std::max(last + 1, QDateTime::currentMSecsSinceEpoch() * 1000);
    // Padding to 19 digits makes the order of the names the order of the numbers; without it "10"
    // would sort before "9". The process id keeps two processes from choosing the same name.
    return QStringLiteral("%1-%2.eml").arg(last, 19, 10, QLatin1Char('0')).arg(::getpid());
}

bool syncPath(const QString &path)
{
    // A descriptor opened for reading is enough for fsync, and a directory can't be opened for
    // writing.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool Outbox::put(const QByteArray &message, QString *error)
{
    const QString tmpDirectory = m_directory + QStringLiteral("/tmp");
    if (!QDir().mkpath(tmpDirectory)) {
        *error = QStringLiteral("cannot create %1").arg(tmpDirectory);
        return false;
    }
    const QString name = nextName();
    const QString tmpPath = tmpDirectory + QLatin1Char('/') + name;
    QFile file(tmpPath);
    // flush() hands Qt's buffer to the kernel and fsync() takes it to the disk. Both must come
    // before the rename, or a crash could leave a queued name with incomplete contents.
    if (!file.open(QIODevice::WriteOnly) || file.write(message) != message.size() || !file.flush()
        || ::fsync(file.handle()) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(tmpPath, file.errorString());
        file.remove();
        return false;
    }
    file.close();
    const QString finalPath = m_directory + QLatin1Char('/') + name;
    if (::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(finalPath).constData()) != 0) {
        *error = QStringLiteral("cannot move %1 into %2: %3")
                     .arg(tmpPath, m_directory, QString::fromLocal8Bit(std::strerror(errno)));
        QFile::remove(tmpPath);
        return false;
    }
    // The rename is an entry in the directory, which has to be synced apart from the file.
    syncPath(m_directory);
    return true;
}

QStringList Outbox::pending() const
{
    return QDir(m_directory).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
}

QByteArray Outbox::read(const QString &name) const
{
    QFile file(m_directory + QLatin1Char('/') + name);
    // An unreadable file and an empty one both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool Outbox::remove(const QString &name)
{
    const bool removed = QFile::remove(m_directory + QLatin1Char('/') + name);
    syncPath(m_directory);
    return removed;
}

bool Outbox::setAside(const QString &name)
{
    const QString path = m_directory + QLatin1Char('/') + name;
    // The added suffix takes the name out of the "*.eml" filter in pending().
    return QFile::rename(path, path + QStringLiteral(".bad"));
}

} // namespace mail
