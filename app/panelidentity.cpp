#include "app/panelidentity.h"
#include "app/settingsfile.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

QString settledPath(const QString &file)
{
    const QFileInfo info(file);
    if (info.exists())
        return info.canonicalFilePath();
    // A file that does not exist yet has no canonical path, so its folder is resolved and the name
    // appended. That gives the same path before and after an ordinary file is created there.
    const QString folder = info.absoluteDir().canonicalPath();
    return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : folder + QLatin1Char('/') + info.fileName();
}

// A bus name element: letters, digits and '_', not starting with a digit.
QString busNameElement(const QString &text)
{
    QString element;
    // Letters outside ASCII are replaced too: "my-panel" becomes "my_panel", and "2nd" becomes
    // "_2nd" below.
    for (const QChar c : text.left(40))
        element += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('_') ? c : QLatin1Char('_');
    if (element.isEmpty() || element.front().isDigit())
        element.prepend(QLatin1Char('_'));
    return element;
}

bool isOwnDirectory(const QString &path, bool privateToo = false)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode)
           && status.st_uid == ::getuid() && (!privateToo || (status.st_mode & 07777) == 0700);
}

// Made private to the user if missing; one of someone else's is not used.
QString makePrivateDirectory(const QString &path)
{
    // Only the last folder of the path is created; its parent must exist. An existing one goes on
    // to the ownership check.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (!isOwnDirectory(path))
        return QStringLiteral("%1 is not a directory of this user").arg(path);
    return {};
}

bool isPrivateDirectoryMade(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) == 0 && ::chmod(name.constData(), 0700) != 0)
        return false;
    return isOwnDirectory(path, true);
}

// The lock is two bytes: the first is taken to hold it, the second once the
// holder's id is written. Until then the file may still hold the id of an
// earlier holder, long dead.
flock lockByte(short type, off_t byte)
{
    flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}
constexpr off_t kHeldByte = 0;
constexpr off_t kWrittenByte = 1;

bool isLockedByOthers(int fd, off_t byte)
{
    flock lock = lockByte(F_WRLCK, byte);
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// The holder writes its id right after taking the lock: give it that moment.
qint64 readHolder(int fd)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (isLockedByOthers(fd, kWrittenByte)) {
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            bool number = false;
            const qint64 pid = n > 0 ? QByteArray(text, n).split('\n').constFirst().toLongLong(&number) : 0;
            if (number && pid > 0)
                return pid;
        }
        QThread::msleep(10);
    }
    return 0;
}

} // namespace

PanelIdentity PanelIdentity::of(const QString &settingsFile)
{
    PanelIdentity identity;
    const QString usual = settledPath(SettingsFile::usualPath());
    identity.settingsFile = settingsFile.isEmpty() ? usual : settledPath(settingsFile);
    identity.usual = identity.settingsFile == usual;
    const QByteArray hash = QCryptographicHash::hash(identity.settingsFile.toUtf8(), QCryptographicHash::Sha256);
    identity.busName = kPanelBusName + QLatin1Char('.')
                       + busNameElement(QFileInfo(identity.settingsFile).completeBaseName()) + QLatin1Char('_')
                       + QString::fromLatin1(hash.toHex().left(8));
    if (const QString runtime = userRuntimeDirectory(); !runtime.isEmpty())
        identity.lockFile = runtime + QStringLiteral("/dovrask/") + identity.busName + QStringLiteral(".lock");
    return identity;
}

QString userRuntimeDirectory()
{
    // A shared (1777) or foreign folder, or one that cannot be made, would
    // give two panels on one file two locks, or none. One that is missing
    // is made, as Qt makes it: the first panel must not find another
    // folder than the second, which finds it made.
    const QString set = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!set.isEmpty() && isPrivateDirectoryMade(set))
        return set;
    const QString own = QStringLiteral("/run/user/%1").arg(::getuid());
    if (isOwnDirectory(own, true))
        return own;
    const QString fallback = QDir::tempPath() + QStringLiteral("/dovrask-runtime-%1").arg(::getuid());
    return isPrivateDirectoryMade(fallback) ? fallback : QString();
}

QString waitForPanel(QDBusConnection &bus, const QString &busName, int ms, const std::function<bool()> &stillThere)
{
    const QDeadlineTimer deadline(ms);
    for (;;) {
        if (bus.interface()->isServiceRegistered(busName)) {
            QDBusMessage get = QDBusMessage::createMethodCall(busName, kPanelObjectPath,
                                                              QStringLiteral("org.freedesktop.DBus.Properties"),
                                                              QStringLiteral("Get"));
            get << kPanelInterface << QStringLiteral("SettingsFile");
            const QDBusMessage reply = bus.call(get, QDBus::Block, int(qMax<qint64>(deadline.remainingTime(), 100)));
            if (reply.type() == QDBusMessage::ReplyMessage)
                return qdbus_cast<QDBusVariant>(reply.arguments().value(0)).variant().toString();
            const QDBusError::ErrorType error = QDBusError(reply).type();
            if (error != QDBusError::ServiceUnknown && error != QDBusError::UnknownObject)
                return {};
        }
        if (deadline.hasExpired() || !stillThere())
            return {};
        QThread::msleep(10);
    }
}

namespace {

QDBusConnection connectToUserBus(const QString &name)
{
    // Qt's bus thread is stopped by an exit handler, after the statics made
    // later than its own are gone; the registry of D-Bus types must be
    // older than the bus, or messages it still reads then meet no types.
    static const int registered = QMetaType::fromType<QDBusVariant>().id() + QMetaType::fromType<QDBusObjectPath>().id()
                                  + QMetaType::fromType<QDBusSignature>().id();
    Q_UNUSED(registered);
    const QString socket = QStringLiteral("/run/user/%1/bus").arg(::getuid());
    // The socket is named outright only when both variables are empty; otherwise Qt finds the bus
    // from the environment.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") && qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")
        && QFileInfo::exists(socket))
        return QDBusConnection::connectToBus(QStringLiteral("unix:path=") + socket, name);
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

} // namespace

// m_name must stay declared before m_connection, which is initialized from it.
UserBus::UserBus() : m_name(QStringLiteral("dovrask-panel-bus")), m_connection(connectToUserBus(m_name)) {}

UserBus::~UserBus()
{
    QDBusConnection::disconnectFromBus(m_name);
}

bool isLocalBusAddress(const QString &address)
{
    // An address may list several entries, as in "unix:path=/a;tcp:host=b", and a single one of
    // another transport makes the whole address not local. An empty address has no entries and
    // gives true.
    for (const QString &entry : address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString transport = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        if (transport != QLatin1String("unix") && transport != QLatin1String("autolaunch"))
            return false;
    }
    return true;
}

PanelLock::~PanelLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

PanelLock::Outcome PanelLock::take()
{
    if (m_path.isEmpty()) {
        m_error = QStringLiteral("no private runtime directory of this user ($XDG_RUNTIME_DIR, /run/user/%1 or %2)")
                      .arg(::getuid())
                      .arg(QDir::tempPath() + QStringLiteral("/dovrask-runtime-%1").arg(::getuid()));
        return Outcome::Failed;
    }
    if (const QString problem = makePrivateDirectory(QFileInfo(m_path).path()); !problem.isEmpty()) {
        m_error = problem;
        return Outcome::Failed;
    }
    const QByteArray path = QFile::encodeName(m_path);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("cannot open %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        return Outcome::Failed;
    }
    flock lock = lockByte(F_WRLCK, kHeldByte);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        if (error == EAGAIN || error == EACCES) {
            m_holder = readHolder(fd);
            ::close(fd);
            return Outcome::Held;
        }
        ::close(fd);
        m_error = QStringLiteral("cannot lock %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(error)));
        return Outcome::Failed;
    }
    m_fd = fd;
    // For whoever finds the lock held, and for a person reading the file.
    const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n';
    flock written = lockByte(F_WRLCK, kWrittenByte);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.constData(), size_t(text.size()), 0) != ssize_t(text.size())
        || ::fcntl(fd, F_OFD_SETLK, &written) != 0)
        m_error = QStringLiteral("cannot write %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
    return Outcome::Taken;
}

qint64 PanelLock::holderOf(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    qint64 holder = 0;
    if (isLockedByOthers(fd, kHeldByte)) {
        holder = readHolder(fd);
        if (holder == 0)
            holder = -1;
    }
    ::close(fd);
    return holder;
}

bool PanelLock::isHeld(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool held = isLockedByOthers(fd, kHeldByte);
    ::close(fd);
    return held;
}

} // namespace app
