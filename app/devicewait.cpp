#include "app/devicewait.h"

#include "app/panelidentity.h"

#include <QEventLoop>
#include <QTimer>

namespace app {

DeviceWait::DeviceWait(QDBusConnection bus, QString busName, int device, bool on)
    : m_bus(std::move(bus)), m_busName(std::move(busName)), m_property(QStringLiteral("Device%1").arg(device)), m_on(on)
{
}

bool DeviceWait::listen()
{
    // A panel that stops cannot switch the device any more.
    m_watcher.setConnection(m_bus);
    m_watcher.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    m_watcher.addWatchedService(m_busName);
    connect(&m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { end(Outcome::PanelGone); });
    return m_bus.connect(m_busName, kPanelObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                         QStringLiteral("PropertiesChanged"), this,
                         SLOT(changed(QString, QVariantMap, QStringList)));
}

DeviceWait::Outcome DeviceWait::wait(int timeoutMs)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] { end(Outcome::TimedOut); });
    if (timeoutMs >= 0)
        timer.start(timeoutMs);
    while (!m_outcome)
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    return *m_outcome;
}

void DeviceWait::changed(const QString &interface, const QVariantMap &changes, const QStringList &invalidated)
{
    // The panel announces values; it invalidates none.
    Q_UNUSED(invalidated);
    if (interface != kPanelInterface)
        return;
    const auto it = changes.constFind(m_property);
    if (it != changes.cend() && it->toBool() == m_on)
        end(Outcome::Reached);
}

void DeviceWait::end(Outcome outcome)
{
    // The first cause wins: a change announced just before the panel went is still seen.
    if (!m_outcome)
        m_outcome = outcome;
}

} // namespace app
