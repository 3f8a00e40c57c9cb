#pragma once

// Desktop notifications (org.freedesktop.Notifications) for problems the user
// has to act on. The panel is usually started from the menu, where nobody reads
// its log; one notification per troubled area tells them, a second one says
// when it is solved.

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <optional>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

namespace app {

class Notifier : public QObject {
    Q_OBJECT

public:
    // Longest wait for the notification service to answer one call.
    static constexpr int kDefaultCallTimeoutMs = 5000;

    // On the session bus. Nothing is shown when `enabled` is false, when no
    // QGuiApplication runs or its platform is offscreen or minimal, or when
    // there is no session bus.
    explicit Notifier(bool enabled, QObject *parent = nullptr);
    // On the given bus, whatever the platform.
    Notifier(bool enabled, const QDBusConnection &bus, int callTimeoutMs = kDefaultCallTimeoutMs,
             QObject *parent = nullptr);
    ~Notifier() override;

    // Both may be called from any thread and return at once; the work happens
    // on the notifier's thread, in the order of the calls. The notifier must
    // outlive the threads that call it.
    //
    // `key` names the troubled area ("serial", "mail/store", ...). Only the
    // start of a problem is shown: further calls for a key that is already in
    // trouble are ignored, whatever their text.
    void problemBegan(const QString &key, const QString &summary, const QString &fix);
    // Replaces the key's problem notification with `resolvedSummary`; ignored
    // when the key is not in trouble, and nothing is shown when the problem's
    // own notification never was.
    void problemEnded(const QString &key, const QString &resolvedSummary);

    // At a clean stop: closes what this notifier showed (what a call still on
    // its way shows is closed once it is shown) and shows nothing more.
    // Returns once the service answered, at most a call timeout later. On the
    // notifier's thread.
    void withdraw();

    // Platforms without a desktop to show notifications on.
    static bool isHeadlessPlatform(const QString &platformName);

Q_SIGNALS:
    // Every call made so far has been shown or given up on.
    void idle();

private:
    struct Request {
        QString key;
        bool problem = true;
        QString summary;
        QString body;
    };
    struct Area {
        bool inTrouble = false;
        // The problem's notification was shown and is still the latest for the key.
        bool problemShown = false;
        // The service's id of the key's latest notification, replaced by the next.
        uint id = 0;
        QString summary;
        QString fix;
    };

    void begin(const QString &key, const QString &summary, const QString &fix);
    void end(const QString &key, const QString &resolvedSummary);
    void enqueue(Request request);
    void sendNext();
    void askCapabilities();
    void notify();
    void finishFront();
    void serviceAppeared();
    bool queued(const QString &key) const;

    bool m_enabled = false;
    bool m_withdrawn = false;
    QDBusConnection m_bus;
    int m_timeoutMs = kDefaultCallTimeoutMs;
    QDBusServiceWatcher *m_serviceWatcher = nullptr;
    QHash<QString, Area> m_areas;
    // The front request is the one being sent.
    std::deque<Request> m_queue;
    bool m_sending = false;
    // The call on its way for the front request.
    QPointer<QDBusPendingCallWatcher> m_inFlight;
    // Calls made on other threads (or our own) that have not reached us yet.
    std::atomic<int> m_callsOnTheWay = 0;
    std::optional<QStringList> m_capabilities;
};

} // namespace app
