#pragma once

// The two windows' layouts as data, in twips (1/1440 inch); the windows
// build their controls from these tables.

#include <QRect>

#include <array>

namespace app {

inline constexpr int kTwipsPerPixel = 15;

constexpr int pixels(int twips) { return twips / kTwipsPerPixel; }
constexpr QRect pixelRect(int left, int top, int width, int height)
{
    return QRect(pixels(left), pixels(top), pixels(width), pixels(height));
}

enum class ControlKind { Lamp, Switch, Button, SendToggle, Label, LineEdit, MultiLineEdit };
enum class FontKind { Default, SwitchFont, ButtonFont, AboutTitle, AboutName };

struct ControlLayout {
    const char *name;
    ControlKind kind;
    const char *text;
    int left, top, width, height; // twips
    FontKind font = FontKind::Default;
};

struct WindowLayout {
    const char *caption;
    int left, top, width, height; // client area, twips
};

inline constexpr WindowLayout kPortWindow{"Dovrask", 1605, 1695, 14550, 8505};

inline constexpr std::array<ControlLayout, 23> kPortControls{{
    {"Shape1", ControlKind::Lamp, "", 1920, 360, 495, 495},
    {"Shape2", ControlKind::Lamp, "", 4680, 360, 495, 495},
    {"Shape3", ControlKind::Lamp, "", 7440, 360, 495, 495},
    {"Shape4", ControlKind::Lamp, "", 9960, 360, 495, 495},
    {"Check1", ControlKind::Switch, "Device 1", 1440, 1080, 1455, 735, FontKind::SwitchFont},
    {"Check2", ControlKind::Switch, "Device 2", 4200, 1080, 1455, 735, FontKind::SwitchFont},
    {"Check3", ControlKind::Switch, "Device 3", 6960, 1080, 1455, 735, FontKind::SwitchFont},
    {"Check4", ControlKind::Switch, "Device 4", 9600, 1080, 1455, 735, FontKind::SwitchFont},
    {"Command1", ControlKind::Button, "ALL ON", 1200, 2400, 1815, 855, FontKind::ButtonFont},
    {"Command2", ControlKind::Button, "ALL OFF", 3000, 2400, 1815, 855, FontKind::ButtonFont},
    {"Command3", ControlKind::Button, "EXIT", 5400, 2400, 1815, 855, FontKind::ButtonFont},
    {"Command4", ControlKind::Button, "ABOUT", 7200, 2400, 1815, 855, FontKind::ButtonFont},
    {"chksend", ControlKind::SendToggle, "send", 10440, 2520, 1215, 495},
    {"Label1", ControlKind::Label, "to", 3960, 3600, 1215, 375},
    {"Text1", ControlKind::LineEdit, "", 5400, 3600, 3975, 375},
    {"Label2", ControlKind::Label, "subject", 3960, 4320, 1215, 255},
    {"Text2", ControlKind::LineEdit, "", 5400, 4200, 3975, 375},
    {"Label3", ControlKind::Label, "from", 3960, 4920, 1215, 255},
    {"Text3", ControlKind::LineEdit, "", 5400, 4800, 3975, 375},
    {"Command5", ControlKind::Button, "close", 10560, 4920, 1215, 495},
    {"Label4", ControlKind::Label, "message", 1200, 5280, 1215, 255},
    {"Text4", ControlKind::MultiLineEdit, "", 1200, 5640, 10575, 1935},
    {"Text5", ControlKind::LineEdit, "status", 1200, 7800, 10575, 495},
}};

inline constexpr WindowLayout kAboutWindow{"Dovrask", 2340, 1935, 7140, 5235};

// Label1, Label2 and Label4 take the first three names of the AUTHORS file.
inline constexpr std::array<ControlLayout, 6> kAboutControls{{
    {"lblTitle_0", ControlKind::Label, "Dovrask", 960, 240, 6165, 480, FontKind::AboutTitle},
    {"lblTitle_1", ControlKind::Label, "Control System", 960, 720, 6165, 480, FontKind::AboutTitle},
    {"Label3", ControlKind::Label, "Names:", 0, 2040, 5775, 615, FontKind::AboutName},
    {"Label1", ControlKind::Label, "", 120, 2880, 5775, 615, FontKind::AboutName},
    {"Label2", ControlKind::Label, "", 120, 3720, 5775, 615, FontKind::AboutName},
    {"Label4", ControlKind::Label, "", 120, 4560, 5775, 615, FontKind::AboutName},
}};

struct LineSpec {
    const char *name;
    int x1, y1, x2, y2; // twips
    unsigned color;     // 0xRRGGBB
    int widthPixels;
};

inline constexpr std::array<LineSpec, 2> kAboutLines{{
    {"Line1_0", 105, 2460, 7080, 2460, 0xFFFFFF, 2},
    {"Line1_1", 120, 3840, 7110, 3840, 0x808080, 1},
}};

} // namespace app
