#pragma once

#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <atomic>

namespace testutil {

// Stands in for the desktop's notification service, on a connection of its
// own: records every Notify and CloseNotification it gets.
class NotificationService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

    QStringList calls;
    // What each call carried that no call of ours should.
    QStringList malformed;
    QStringList capabilities{QStringLiteral("body")};
    // Takes Notify calls and never answers them.
    bool silent = false;
    // Answers this method 300 ms late (on a thread of its own).
    QString slowMethod;
    std::atomic<int> capabilityCalls = 0;

public Q_SLOTS:
    Q_SCRIPTABLE QStringList GetCapabilities()
    {
        ++capabilityCalls;
        answerLate(QStringLiteral("GetCapabilities"));
        return capabilities;
    }

    Q_SCRIPTABLE uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                             const QString &body, const QStringList &actions, const QVariantMap &hints,
                             int expireTimeout)
    {
        if (appName != QLatin1String("Dovrask") || appIcon != QLatin1String("dovrask") || !actions.isEmpty())
            malformed << QStringLiteral("%1 %2 %3").arg(appName, appIcon, actions.join(QLatin1Char(',')));
        const QVariant urgency = hints.value(QStringLiteral("urgency"));
        if (urgency.metaType() != QMetaType::fromType<uchar>())
            malformed << QStringLiteral("urgency of type %1").arg(QString::fromLatin1(urgency.typeName()));
        if (hints.value(QStringLiteral("desktop-entry")) != QStringLiteral("dovrask") || hints.size() != 2)
            malformed << QStringLiteral("hints %1").arg(QStringList(hints.keys()).join(QLatin1Char(',')));
        if (silent) {
            setDelayedReply(true);
            calls << QStringLiteral("notify %1 -> (no answer): %2 / %3").arg(replacesId).arg(summary, body);
            return 0;
        }
        const uint id = replacesId ? replacesId : ++m_lastId;
        calls << QStringLiteral("notify %1 -> %2: %3 / %4 [urgency %5, expire %6]")
                     .arg(replacesId)
                     .arg(id)
                     .arg(summary, body)
                     .arg(urgency.toUInt())
                     .arg(expireTimeout);
        answerLate(QStringLiteral("Notify"));
        return id;
    }

    Q_SCRIPTABLE void CloseNotification(uint id) { calls << QStringLiteral("close %1").arg(id); }

private:
    void answerLate(const QString &method) const
    {
        if (method == slowMethod)
            QThread::msleep(300);
    }

    uint m_lastId = 0;
};

} // namespace testutil
