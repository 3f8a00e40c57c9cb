#pragma once

// One panel per settings file: the name it owns on the session bus and the
// lock file it holds in the user's runtime directory, both derived from the
// settings file's full path (the usual file's too, whose folder the
// environment chooses), so that a second start on the same file finds the
// first however the file was named, and a panel on another file is never
// taken for it.

#include <QDBusConnection>
#include <QString>

#include <functional>

namespace app {

inline const QString kPanelBusName = QStringLiteral("org.example.dovrask");
inline const QString kPanelObjectPath = QStringLiteral("/org/example/dovrask");
inline const QString kPanelInterface = QStringLiteral("org.example.dovrask.Panel");

struct PanelIdentity {
    QString settingsFile; // absolute, links resolved where the file or its folder exists
    QString busName;
    QString lockFile;
    // The usual file: its panel also owns kPanelBusName, for scripts, when
    // no other panel does.
    bool usual = false;

    // `settingsFile` as --config gives it; empty: the usual file. Needs the
    // application's name set.
    static PanelIdentity of(const QString &settingsFile);
};

// The user's runtime directory: $XDG_RUNTIME_DIR, else /run/user/UID (cron
// and ssh sessions often lack the variable), each only where it is the
// user's own and private (mode 0700); else a private one of the user's own
// in the temporary folder, made if missing. Empty when none can be had.
QString userRuntimeDirectory();

// Waits, at most `ms`, until the panel owning `busName` answers on `bus`
// (a panel owns its name before its window has loaded, and takes calls only
// once it has), or until `stillThere` turns false. The settings file it
// reports, empty when it did not answer.
QString waitForPanel(QDBusConnection &bus, const QString &busName, int ms, const std::function<bool()> &stillThere);

// The session bus on a connection of its own, or where no address is set
// the user's bus in /run/user/UID, as a cron job needs; not connected when
// there is none. Closed when the object goes: it must go before the
// application object, or Qt's bus thread may still read from it at exit.
class UserBus {
public:
    UserBus();
    ~UserBus();
    UserBus(const UserBus &) = delete;
    UserBus &operator=(const UserBus &) = delete;

    QDBusConnection &connection() { return m_connection; }
    bool isConnected() const { return m_connection.isConnected(); }

private:
    QString m_name;
    QDBusConnection m_connection;
};

// Whether a bus address reaches only this machine's sockets: a session bus
// on TCP (or run through another program) could let others switch devices.
bool isLocalBusAddress(const QString &address);

// A lock on one file, held from take() until the process ends. It is an
// open-file lock: it vanishes with the process however that ends, and is
// seen also from within the same process.
class PanelLock {
public:
    enum class Outcome { Taken, Held, Failed };

    explicit PanelLock(QString path) : m_path(std::move(path)) {}
    ~PanelLock();
    PanelLock(const PanelLock &) = delete;
    PanelLock &operator=(const PanelLock &) = delete;

    Outcome take();
    // After Held: the holder's process id, 0 when it could not be read.
    qint64 holder() const { return m_holder; }
    // After Failed: why.
    QString error() const { return m_error; }

    // Without taking it: 0 when nobody holds the lock at `path`, else the
    // holder's process id, or -1 when held by a process that gave none.
    static qint64 holderOf(const QString &path);
    // Whether anyone holds it, without waiting for the holder's id.
    static bool isHeld(const QString &path);

private:
    QString m_path;
    int m_fd = -1;
    qint64 m_holder = 0;
    QString m_error;
};

} // namespace app
