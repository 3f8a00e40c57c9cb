#pragma once

// The running panel on the session bus (interface org.example.dovrask.Panel,
// data/org.example.dovrask.Panel.xml). Each call clicks the window's own
// control, so that it takes the click's whole path: lamp, caption, code,
// the codes held while the port is missing, the acknowledgment; a status
// takes a status mail's. A call is refused where a click could not be made.

#include "mail/mailclient.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

namespace switching {
class SerialLink;
}

namespace app {

class Port;

inline const QString kErrorWindowClosed = QStringLiteral("org.example.dovrask.Error.WindowClosed");
inline const QString kErrorBusy = QStringLiteral("org.example.dovrask.Error.Busy");
inline const QString kErrorNoDisplay = QStringLiteral("org.example.dovrask.Error.NoDisplay");
inline const QString kErrorNotMailed = QStringLiteral("org.example.dovrask.Error.NotMailed");

struct PanelServiceParts {
    QString settingsFile;
    QString serialPort;
    bool mailsStatus = false;    // acknowledgment/recipient is set
    bool canShowWindow = false;  // there is a desktop to raise the window on
};

// Carries mail problems from the mail workers' threads to the UI thread.
class MailProblemRelay : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Any thread.
    void report(mail::MailArea area, const QString &problem) { Q_EMIT problemChanged(int(area), problem); }

Q_SIGNALS:
    void problemChanged(int area, const QString &problem);
};

class PanelService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_PROPERTY(bool Device1 READ device1)
    Q_PROPERTY(bool Device2 READ device2)
    Q_PROPERTY(bool Device3 READ device3)
    Q_PROPERTY(bool Device4 READ device4)
    Q_PROPERTY(QString Caption1 READ caption1)
    Q_PROPERTY(QString Caption2 READ caption2)
    Q_PROPERTY(QString Caption3 READ caption3)
    Q_PROPERTY(QString Caption4 READ caption4)
    Q_PROPERTY(QString SettingsFile READ settingsFile)
    Q_PROPERTY(QString SerialPort READ serialPort)
    Q_PROPERTY(QString PortProblem READ portProblem)
    Q_PROPERTY(bool MailConnected READ mailConnected)
    Q_PROPERTY(QString MailProblem READ mailProblem)

public:
    PanelService(Port &port, const mail::MailFacility &mail, const switching::SerialLink &link,
                 PanelServiceParts parts, QObject *parent = nullptr);
    ~PanelService() override;

    // Puts the object on `bus` at kPanelObjectPath; the name is owned apart.
    bool publish(QDBusConnection bus);
    void listenTo(const MailProblemRelay &relay);
    // Announces, soon, what changed since the last announcement.
    void changed();

    bool device1() const { return isOn(1); }
    bool device2() const { return isOn(2); }
    bool device3() const { return isOn(3); }
    bool device4() const { return isOn(4); }
    QString caption1() const { return caption(1); }
    QString caption2() const { return caption(2); }
    QString caption3() const { return caption(3); }
    QString caption4() const { return caption(4); }
    QString settingsFile() const { return m_parts.settingsFile; }
    QString serialPort() const { return m_parts.serialPort; }
    QString portProblem() const;
    bool mailConnected() const;
    QString mailProblem() const;

public Q_SLOTS:
    void SwitchDevice(uint device, bool on);
    void SwitchAll(bool on);
    QString SendStatus();
    void Raise();

private:
    bool isOn(int device) const;
    QString caption(int device) const;
    // False, with the refusal sent, where the window takes no click now.
    bool takesClicks(const QString &what);
    void refuse(const QString &error, const QString &text);
    void announce();
    QVariantMap properties() const;

    Port &m_port;
    const mail::MailFacility &m_mail;
    const switching::SerialLink &m_link;
    PanelServiceParts m_parts;
    QString m_storeProblem, m_transportProblem;
    std::optional<QDBusConnection> m_bus;
    QVariantMap m_announced;
    QTimer m_announce;
    bool m_statusInFlight = false;
};

} // namespace app
