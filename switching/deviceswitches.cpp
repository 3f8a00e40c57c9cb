/*
 * Turns each button's toggled signal into a caption, a lamp colour and a code on the link. Clicks
 * and setDevice both end in switchChanged, the one place that writes to the link. Devices count
 * from 1 and the arrays from 0, hence device - 1 throughout; callers must pass 1 to kDeviceCount.
 */
#include "switching/deviceswitches.h"

#include "switching/lamp.h"
#include "switching/logging.h"
#include "switching/seriallink.h"

namespace switching {

DeviceSwitches::DeviceSwitches(const std::array<QAbstractButton *, kDeviceCount> &switches,
                               const std::array<Lamp *, kDeviceCount> &lamps, SerialLink &link,
                               QObject *parent)
    : QObject(parent), m_switches(switches), m_lamps(lamps), m_link(link)
{
    for (int device = 1; device <= kDeviceCount; ++device) {
        QAbstractButton *button = m_switches[device - 1];
        button->setCheckable(true);
        // toggled fires once per real change, for clicks and assignments alike.
        connect(button, &QAbstractButton::toggled, this,
                [this, device] { switchChanged(device); });
    }
}

void DeviceSwitches::setDevice(int device, bool on)
{
    m_switches[device - 1]->setChecked(on);
}

bool DeviceSwitches::isOn(int device) const
{
    return m_switches[device - 1]->isChecked();
}

QString DeviceSwitches::caption(int device) const
{
    return m_switches[device - 1]->text();
}

void DeviceSwitches::allOn()
{
    for (int device = 1; device <= kDeviceCount; ++device)
        setDevice(device, true);
}

void DeviceSwitches::allOff()
{
    for (int device = 1; device <= kDeviceCount; ++device)
        setDevice(device, false);
}

void DeviceSwitches::reset()
{
    allOff();
    // A switch that was already off emits no toggled, so switchChanged does not run for it and its
    // caption has to be set here.
    for (int device = 1; device <= kDeviceCount; ++device)
        m_switches[device - 1]->setText(QString::fromLatin1(kDevices[device - 1].offCaption));
}

// The button already holds its new state when toggled fires, so the state is read back from it.
// Device 2 switched on shows "Device2 On", colours its lamp kLampOn and sends 'b'.
void DeviceSwitches::switchChanged(int device)
{
    const DeviceRow &row = kDevices[device - 1];
    const bool on = isOn(device);
    m_switches[device - 1]->setText(QString::fromLatin1(on ? row.onCaption : row.offCaption));
    m_lamps[device - 1]->setColor(QRgb(on ? kLampOn : kLampOff));
    const char code = on ? row.onCode : row.offCode;
    qCDebug(lcSwitching) << "device" << device << (on ? "on" : "off") << "code" << code;
    m_link.writeCode(code);
}

} // namespace switching
