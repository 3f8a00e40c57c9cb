#include "app/panelservice.h"

#include "app/logging.h"
#include "app/panelidentity.h"
#include "app/port.h"
#include "mail/mailfacility.h"
#include "panel_adaptor.h"
#include "switching/deviceswitches.h"
#include "switching/devicetable.h"
#include "switching/seriallink.h"

#include <QApplication>
#include <QDBusMessage>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPushButton>

namespace app {

PanelService::PanelService(Port &port, const mail::MailFacility &mail, const switching::SerialLink &link,
                           PanelServiceParts parts, QObject *parent)
    : QObject(parent), m_port(port), m_mail(mail), m_link(link), m_parts(std::move(parts))
{
    // The adaptor becomes a child of this object, which deletes it. It must exist before
    // publish(), since registration exports adaptors only.
    new PanelAdaptor(this);
    m_announce.setSingleShot(true);
    // A zero interval fires when control returns to the event loop, so four switches toggled in
    // one go are announced in one signal.
    m_announce.setInterval(0);
    connect(&m_announce, &QTimer::timeout, this, &PanelService::announce);
    for (QPushButton *device : {m_port.Check1, m_port.Check2, m_port.Check3, m_port.Check4})
        connect(device, &QAbstractButton::toggled, this, &PanelService::changed);
    connect(&m_link, &switching::SerialLink::problemChanged, this, &PanelService::changed);
    // The window learns the mail state at its tick; so do the listeners.
    connect(m_port.Timer1, &QTimer::timeout, this, &PanelService::changed);
    // The starting state is the baseline, so the first announcement holds only what changed since.
    m_announced = properties();
}

PanelService::~PanelService()
{
    // m_bus is set only after a successful registration, so an unpublished service has nothing to
    // take back.
    if (m_bus)
        m_bus->unregisterObject(kPanelObjectPath);
}

bool PanelService::publish(QDBusConnection bus)
{
    if (!bus.registerObject(kPanelObjectPath, this, QDBusConnection::ExportAdaptors))
        return false;
    m_bus = bus;
    return true;
}

void PanelService::listenTo(const MailProblemRelay &relay)
{
    // With this object as context, the lambda runs on its thread and the connection ends with it.
    // An area other than Store is kept as the transport problem, and an empty text clears the one
    // it replaces.
    connect(&relay, &MailProblemRelay::problemChanged, this, [this](int area, const QString &problem) {
        (area == int(mail::MailArea::Store) ? m_storeProblem : m_transportProblem) = problem;
        changed();
    });
}

void PanelService::changed()
{
    // Starting a timer that is already running restarts it, so repeated changes do not add up to
    // several timeouts.
    m_announce.start();
}

QString PanelService::portProblem() const
{
    return m_link.problem();
}

bool PanelService::mailConnected() const
{
    return m_mail.sessionId() != 0;
}

QString PanelService::mailProblem() const
{
    // With both areas in trouble this gives "mail/store: A; mail/transport: B", and with neither
    // an empty string.
    QStringList problems;
    if (!m_storeProblem.isEmpty())
        problems << QStringLiteral("mail/store: ") + m_storeProblem;
    if (!m_transportProblem.isEmpty())
        problems << QStringLiteral("mail/transport: ") + m_transportProblem;
    return problems.join(QStringLiteral("; "));
}

bool PanelService::isOn(int device) const
{
    return m_port.devices().isOn(device);
}

QString PanelService::caption(int device) const
{
    return m_port.devices().caption(device);
}

void PanelService::SwitchDevice(uint device, bool on)
{
    // Device numbers on the bus start at 1. The parameter is unsigned, so a 0 must be caught here
    // before device - 1 wraps round.
    if (device < 1 || device > uint(switching::kDeviceCount)) {
        refuse(QDBusError::errorString(QDBusError::InvalidArgs),
               QStringLiteral("there is no device %1: the devices are 1 to %2").arg(device).arg(switching::kDeviceCount));
        return;
    }
    // The order is that of the device numbers: device 3 is devices[2], which is Check3.
    QPushButton *const devices[] = {m_port.Check1, m_port.Check2, m_port.Check3, m_port.Check4};
    QPushButton *button = devices[device - 1];
    if (!takesClicks(QStringLiteral("device%1 %2").arg(device).arg(on ? "on" : "off")))
        return;
    // click() does nothing on a disabled button, so without this check the caller would be told of
    // success.
    if (!button->isEnabled()) {
        refuse(kErrorBusy, QStringLiteral("the switch of device %1 is disabled").arg(device));
        return;
    }
    // A click on a switch already in that state would turn it back.
    if (button->isChecked() != on)
        button->click();
}

void PanelService::SwitchAll(bool on)
{
    QPushButton *button = on ? m_port.Command1 : m_port.Command2;
    if (!takesClicks(on ? QStringLiteral("all on") : QStringLiteral("all off")))
        return;
    if (!button->isEnabled()) {
        refuse(kErrorBusy, QStringLiteral("%1 is disabled").arg(button->text()));
        return;
    }
    button->click();
}

QString PanelService::SendStatus()
{
    // A click would only fill the status box; the caller asked for mail.
    if (!m_parts.mailsStatus) {
        refuse(kErrorNotMailed,
               QStringLiteral("status is not mailed: set acknowledgment/recipient in %1").arg(m_parts.settingsFile));
        return {};
    }
    if (!takesClicks(QStringLiteral("status")))
        return {};
    // Each status blocks the window for its pauses: a burst of calls must
    // neither pile up mail nor hold up a stop.
    if (m_statusInFlight) {
        refuse(kErrorBusy, QStringLiteral("a status is being mailed: one at a time, ask again once it is answered"));
        return {};
    }
    if (!m_port.chksend->isEnabled()) {
        refuse(kErrorBusy, QStringLiteral("the send toggle is disabled"));
        return {};
    }
    m_statusInFlight = true;
    m_port.sendStatus();
    // The calls that came while it was mailed are refused too: the next
    // one taken is one that comes after them.
    QMetaObject::invokeMethod(this, [this] { m_statusInFlight = false; }, Qt::QueuedConnection);
    return m_port.Text5->text();
}

void PanelService::Raise()
{
    if (m_port.isClosed()) {
        refuse(kErrorWindowClosed, QStringLiteral("its window is closed"));
        return;
    }
    if (!m_parts.canShowWindow) {
        refuse(kErrorNoDisplay, QStringLiteral("it runs without a display (QT_QPA_PLATFORM=%1, as the user service "
                                               "runs it), so there is no window to raise")
                                    .arg(QGuiApplication::platformName()));
        return;
    }
    qCInfo(lcApp) << "raising the window, asked on the session bus";
    // Clearing only the minimized flag leaves a maximized window maximized.
    m_port.setWindowState(m_port.windowState() & ~Qt::WindowMinimized);
    m_port.show();
    m_port.raise();
    m_port.activateWindow();
}

// Sends the refusal itself, so after false the caller just returns. It checks the window as a
// whole; whether the button is enabled is left to the caller.
bool PanelService::takesClicks(const QString &what)
{
    if (m_port.isClosed()) {
        refuse(kErrorWindowClosed, QStringLiteral("the panel's window is closed: it carries out nothing more"));
        return false;
    }
    // The exit question blocks every click on the window until answered.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        // A message box is quoted by its question, any other modal window by its title.
        const auto *box = qobject_cast<QMessageBox *>(modal);
        refuse(kErrorBusy, QStringLiteral("the window waits for an answer to \"%1\"")
                               .arg(box ? box->text() : modal->windowTitle()));
        return false;
    }
    qCInfo(lcApp).noquote() << what << "- asked on the session bus by" << (calledFromDBus() ? message().service() : QString());
    return true;
}

void PanelService::refuse(const QString &error, const QString &text)
{
    // Called from within the process there is no message to answer, and the log line is all that
    // remains.
    qCInfo(lcApp).noquote() << "refused on the session bus:" << text;
    if (calledFromDBus())
        sendErrorReply(error, text);
}

QVariantMap PanelService::properties() const
{
    QVariantMap all;
    const QMetaObject &meta = staticMetaObject;
    // Starting at propertyOffset() leaves out what QObject declares, such as objectName. A
    // property added to this class is picked up without a change here.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        all.insert(QString::fromLatin1(meta.property(i).name()), meta.property(i).read(this));
    return all;
}

void PanelService::announce()
{
    const QVariantMap now = properties();
    QVariantMap changes;
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        if (m_announced.value(it.key()) != it.value())
            changes.insert(it.key(), it.value());
    // Stored even when there is no bus yet, so changes made before publish() are not sent
    // afterwards.
    m_announced = now;
    if (changes.isEmpty() || !m_bus)
        return;
    QDBusMessage signal = QDBusMessage::createSignal(kPanelObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The last argument lists properties that changed without their value being given; it is empty
    // because the values are all in the map.
    signal << kPanelInterface << changes << QStringList();
    m_bus->send(signal);
}

} // namespace app
