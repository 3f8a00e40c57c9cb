/*
 * Stores messages as private files and moves them between the queue, failed/ and names set aside.
 * put() and putFailed() share putInto(), which completes a file under tmp/ before renaming it to
 * its destination. The other methods take names as pending() returns them, relative to the outbox
 * directory. No lock covers the directory here; callers that care about the order of messages must
 * arrange their calls themselves.
 */
#include "mail/send/outbox.h"

#include "mail/local/privatefiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace mail {

namespace {

QString nextName()
{
    // Strictly increasing within the process even if the clock steps back.
    static QMutex mutex;
    static qint64 last = 0;
    const QMutexLocker lock(&mutex);
    // The millisecond clock times 1000 leaves room for 1000 names in each millisecond before the
    // counter runs ahead of the clock.
    last = std::max(last + 1, QDateTime::currentMSecsSinceEpoch() * 1000);
    // The fixed width lets pending() sort by name and get the order of creation; the process id
    // separates processes that reach the same number.
    return QStringLiteral("%1-%2.eml").arg(last, 19, 10, QLatin1Char('0')).arg(::getpid());
}

bool renameFile(const QString &from, const QString &to, QString *error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = QStringLiteral("cannot move %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

} // namespace

bool Outbox::putInto(const QString &directory, const QByteArray &message, QString *error)
{
    const QString tmpDirectory = m_directory + QStringLiteral("/tmp");
    // The outbox comes first, so that it is itself checked and made private before anything is
    // created inside it.
    if (!makePrivateDirectory(m_directory, error) || !makePrivateDirectory(tmpDirectory, error)
        || !makePrivateDirectory(directory, error))
        return false;
    const QString name = nextName();
    const QString tmpPath = tmpDirectory + QLatin1Char('/') + name;
    if (!writePrivateFile(tmpPath, message, error))
        return false;
    // Since pending() doesn't look into tmp/, a message becomes visible only through this rename,
    // already whole and synced.
    if (!renameFile(tmpPath, directory + QLatin1Char('/') + name, error)) {
        QFile::remove(tmpPath);
        return false;
    }
    syncDirectory(directory);
    return true;
}

bool Outbox::put(const QByteArray &message, QString *error)
{
    return putInto(m_directory, message, error);
}

bool Outbox::putFailed(const QByteArray &message, QString *error)
{
    return putInto(failedDirectory(), message, error);
}

QStringList Outbox::pending() const
{
    // The filter passes over the tmp directory and names ending in ".bad".
    return QDir(m_directory).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
}

std::optional<QByteArray> Outbox::read(const QString &name, QString *error) const
{
    const QString path = m_directory + QLatin1Char('/') + name;
    // Asking for one byte more than allowed shows that a file is too large without reading all of
    // it: a file of exactly kMaxMessageSize bytes passes, and one byte more is refused.
    auto data = readPrivateFile(path, kMaxMessageSize + 1, error);
    if (data && data->size() > kMaxMessageSize) {
        *error = QStringLiteral("%1 is larger than any acknowledgment").arg(path);
        return std::nullopt;
    }
    return data;
}

bool Outbox::remove(const QString &name, QString *error)
{
    const QString path = m_directory + QLatin1Char('/') + name;
    // A file that is already gone counts as removed, so a repeated removal succeeds and the worker
    // can drop the name from its `accepted` set.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        *error = QStringLiteral("cannot remove %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    syncDirectory(m_directory);
    return true;
}

bool Outbox::setAside(const QString &name)
{
    const QString path = m_directory + QLatin1Char('/') + name;
    QString error;
    // The error text is dropped; the caller learns only whether the rename worked.
    return renameFile(path, path + QStringLiteral(".bad"), &error);
}

bool Outbox::moveToFailed(const QString &name, QString *error)
{
    // failed/ is created when first needed, so it may not exist before a message is refused.
    if (!makePrivateDirectory(failedDirectory(), error))
        return false;
    if (!renameFile(m_directory + QLatin1Char('/') + name, failedDirectory() + QLatin1Char('/') + name, error))
        return false;
    syncDirectory(m_directory);
    return true;
}

} // namespace mail
