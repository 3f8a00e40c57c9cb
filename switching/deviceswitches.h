#pragma once

// The four device switches: each change of a switch, clicked or assigned,
// updates its caption and lamp and then hands the device's code to the line.

#include "switching/devicetable.h"

#include <QAbstractButton>
#include <QString>

#include <array>

namespace switching {

class Lamp;
class SerialLink;

class DeviceSwitches : public QObject {
    Q_OBJECT
public:
    DeviceSwitches(const std::array<QAbstractButton *, kDeviceCount> &switches,
                   const std::array<Lamp *, kDeviceCount> &lamps, SerialLink &link,
                   QObject *parent = nullptr);

    // Devices are numbered 1..4.
    void setDevice(int device, bool on);
    bool isOn(int device) const;
    QString caption(int device) const;

    void allOn();
    void allOff();
    // Start-up: everything off and the running captions in place; writes nothing.
    void reset();

private:
    void switchChanged(int device);

    std::array<QAbstractButton *, kDeviceCount> m_switches;
    std::array<Lamp *, kDeviceCount> m_lamps;
    SerialLink &m_link;
};

} // namespace switching
