#pragma once

// --wait: until one device of the running panel is in a state, told by the
// panel's PropertiesChanged announcements rather than by asking again.

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace app {

class DeviceWait : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Reached, TimedOut, PanelGone };

    // `busName`: the panel's name on `bus`; `device` 1..4.
    DeviceWait(QDBusConnection bus, QString busName, int device, bool on);

    // Before the device is first looked at, so that no change falls between
    // the look and the listening. False when the bus would not tell us.
    bool listen();
    // `timeoutMs` < 0 waits as long as the panel runs.
    Outcome wait(int timeoutMs);

private Q_SLOTS:
    void changed(const QString &interface, const QVariantMap &changes, const QStringList &invalidated);

private:
    void end(Outcome outcome);

    QDBusConnection m_bus;
    QString m_busName;
    QString m_property;
    bool m_on;
    QDBusServiceWatcher m_watcher;
    std::optional<Outcome> m_outcome;
};

} // namespace app
