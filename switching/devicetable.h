#pragma once

// The four devices: what each switch shows and which one-byte code the
// controller board understands for it. This table is the whole protocol.

#include <array>

namespace switching {

inline constexpr int kDeviceCount = 4;

struct DeviceRow {
    const char *onCaption;
    const char *offCaption;
    char onCode;
    char offCode;
};

inline constexpr std::array<DeviceRow, kDeviceCount> kDevices{{
    {"Device1 On", "Device1 Off", 'a', '1'},
    {"Device2 On", "Device2 Off", 'b', '2'},
    {"Device3 On", "Device3 Off", 'c', '3'},
    {"Device4 On", "Device4 Off", 'd', '4'},
}};

// Lamp colours as 0xRRGGBB.
inline constexpr unsigned kLampOn = 0x00FF00;
inline constexpr unsigned kLampOff = 0x808080;

} // namespace switching
