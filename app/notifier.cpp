#include "app/notifier.h"

#include "app/logging.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QVariantMap>

namespace app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// A handful of areas have a transition or two each in flight; more means a
// flapping area and a service that cannot keep up.
constexpr std::size_t kMaxQueued = 64;

enum Urgency : uchar { Low = 0, Normal = 1 };

bool desktopAvailable()
{
    auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    return gui && !Notifier::isHeadlessPlatform(QGuiApplication::platformName());
}

} // namespace

Notifier::Notifier(bool enabled, QObject *parent)
    : Notifier(enabled,
               // Without a desktop the session bus is not even connected to.
               enabled && desktopAvailable() ? QDBusConnection::sessionBus() : QDBusConnection(QString()),
               kDefaultCallTimeoutMs, parent)
{
}

Notifier::Notifier(bool enabled, const QDBusConnection &bus, int callTimeoutMs, QObject *parent)
    : QObject(parent), m_enabled(enabled && bus.isConnected()), m_bus(bus), m_timeoutMs(callTimeoutMs)
{
    if (!m_enabled) {
        if (!enabled)
            qCDebug(lcApp) << "Desktop notifications off in the settings";
        else if (bus.name().isEmpty())
            qCDebug(lcApp).noquote() << "Desktop notifications off: no desktop to show them on"
                                            + (QGuiApplication::platformName().isEmpty()
                                                   ? QString()
                                                   : QStringLiteral(" (platform %1)").arg(QGuiApplication::platformName()));
        else
            qCDebug(lcApp).noquote() << "Desktop notifications off: no session bus -" << bus.lastError().message();
        return;
    }
    // A notification service started after the panel (or restarted) gets the
    // problems that are still open; its predecessor's ids mean nothing to it.
    m_serviceWatcher = new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                m_capabilities.reset();
                for (Area &area : m_areas) {
                    area.id = 0;
                    area.problemShown = false;
                }
                if (!newOwner.isEmpty())
                    serviceAppeared();
            });
}

Notifier::~Notifier() = default;

bool Notifier::isHeadlessPlatform(const QString &platformName)
{
    return platformName == QLatin1String("offscreen") || platformName == QLatin1String("minimal")
        || platformName == QLatin1String("minimalegl");
}

void Notifier::problemBegan(const QString &key, const QString &summary, const QString &fix)
{
    // Always queued, even on our own thread, so that calls keep their order
    // whichever thread they come from.
    ++m_callsOnTheWay;
    QMetaObject::invokeMethod(
        this, [this, key, summary, fix] { begin(key, summary, fix); }, Qt::QueuedConnection);
}

void Notifier::problemEnded(const QString &key, const QString &resolvedSummary)
{
    ++m_callsOnTheWay;
    QMetaObject::invokeMethod(
        this, [this, key, resolvedSummary] { end(key, resolvedSummary); }, Qt::QueuedConnection);
}

void Notifier::begin(const QString &key, const QString &summary, const QString &fix)
{
    --m_callsOnTheWay;
    if (m_enabled) {
        Area &area = m_areas[key];
        // Again while a problem was never shown (the service failed to take it).
        if (!area.inTrouble || (!area.problemShown && !queued(key))) {
            area.inTrouble = true;
            area.summary = summary;
            area.fix = fix;
            enqueue({key, true, summary, fix});
        }
    }
    sendNext();
}

void Notifier::end(const QString &key, const QString &resolvedSummary)
{
    --m_callsOnTheWay;
    if (m_enabled) {
        auto it = m_areas.find(key);
        if (it != m_areas.end() && it->inTrouble) {
            it->inTrouble = false;
            enqueue({key, false, resolvedSummary, QString()});
        }
    }
    sendNext();
}

void Notifier::enqueue(Request request)
{
    if (m_queue.size() >= kMaxQueued) {
        qCWarning(lcApp) << "Desktop notification dropped, the notification service is not keeping up:"
                         << request.summary;
        return;
    }
    m_queue.push_back(std::move(request));
}

bool Notifier::queued(const QString &key) const
{
    for (const Request &request : m_queue)
        if (request.key == key && request.problem)
            return true;
    return false;
}

void Notifier::serviceAppeared()
{
    for (auto it = m_areas.cbegin(); it != m_areas.cend(); ++it)
        if (it->inTrouble && !queued(it.key()))
            enqueue({it.key(), true, it->summary, it->fix});
    sendNext();
}

void Notifier::sendNext()
{
    if (m_sending)
        return;
    // Nothing is shown once the panel has withdrawn what it showed.
    if (m_withdrawn)
        m_queue.clear();
    while (!m_queue.empty()) {
        const Request &request = m_queue.front();
        // "Solved" about a problem the user never saw would only puzzle them.
        if (request.problem || m_areas.value(request.key).problemShown)
            break;
        qCDebug(lcApp) << "No desktop notification for" << request.key
                       << "solved: its problem was not shown";
        m_queue.pop_front();
    }
    if (m_queue.empty()) {
        if (m_callsOnTheWay == 0)
            Q_EMIT idle();
        return;
    }
    m_sending = true;
    if (m_capabilities)
        notify();
    else
        askCapabilities();
}

void Notifier::finishFront()
{
    m_queue.pop_front();
    m_sending = false;
    sendNext();
}

// Asking the service first tells whether there is one at all (the bus answers
// at once when nobody owns the name and none can be started) and whether the
// body is read as markup.
void Notifier::askCapabilities()
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                          QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, m_timeoutMs), this);
    m_inFlight = watcher;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        QDBusPendingReply<QStringList> reply = *call;
        if (m_withdrawn) {
            finishFront();
            return;
        }
        if (reply.isError()) {
            qCDebug(lcApp) << "No desktop notification for" << m_queue.front().key << "(no notification service:"
                           << reply.error().name() << reply.error().message() << ")";
            finishFront();
            return;
        }
        m_capabilities = reply.value();
        notify();
    });
}

void Notifier::notify()
{
    const Request request = m_queue.front();
    const uint replaces = m_areas.value(request.key).id;
    QString body = request.body;
    if (m_capabilities->contains(QLatin1String("body-markup")))
        body = body.toHtmlEscaped();
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("dovrask"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(request.problem ? Normal : Low)));
    // A problem stays until it is solved or the user dismisses it: nobody
    // watches the panel, and a popup that times out while they are away is a
    // problem never seen. The news that it is solved may go by itself.
    const int expireTimeout = request.problem ? 0 : -1;

    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    message << QStringLiteral("Dovrask") << replaces << QStringLiteral("dovrask") << request.summary << body
            << QStringList() << hints << expireTimeout;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, m_timeoutMs), this);
    m_inFlight = watcher;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request, replaces](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                QDBusPendingReply<uint> reply = *call;
                Area &area = m_areas[request.key];
                if (reply.isError()) {
                    qCDebug(lcApp) << "Desktop notification for" << request.key << "not shown:"
                                   << reply.error().name() << reply.error().message();
                    // The service may be gone or replaced; ask again next time.
                    m_capabilities.reset();
                    area.problemShown = false;
                } else {
                    area.id = reply.value();
                    area.problemShown = request.problem;
                    qCDebug(lcApp).nospace().noquote()
                        << "Desktop notification sent for " << request.key << " (id " << area.id << ", replacing "
                        << replaces << "): " << request.summary
                        << (request.body.isEmpty() ? QString() : QStringLiteral(" — ") + request.body);
                }
                finishFront();
            });
}

// A problem left on screen after the panel stopped tells of a panel that is
// no longer there to solve it.
void Notifier::withdraw()
{
    if (!m_enabled || m_withdrawn)
        return;
    m_withdrawn = true;
    // Its answer may carry the id of a notification now on screen.
    if (m_inFlight)
        m_inFlight->waitForFinished();
    m_queue.clear();
    QList<std::pair<QString, QDBusPendingCall>> closing;
    for (auto it = m_areas.begin(); it != m_areas.end(); ++it) {
        if (it->id == 0)
            continue;
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                              QStringLiteral("CloseNotification"));
        message << it->id;
        closing.append({it.key(), m_bus.asyncCall(message, m_timeoutMs)});
        it->id = 0;
        it->problemShown = false;
    }
    for (auto &[key, call] : closing) {
        call.waitForFinished();
        if (call.isError())
            qCDebug(lcApp) << "Desktop notification for" << key << "not withdrawn:" << call.error().name()
                           << call.error().message();
        else
            qCDebug(lcApp) << "Desktop notification for" << key << "withdrawn";
    }
}

} // namespace app
