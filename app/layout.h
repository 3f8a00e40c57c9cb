#pragma once

// The two windows' layouts as data, in twips (1/1440 inch); the windows
// build their controls from these tables, the main window straight into
// its members.

#include "app/port.h"

#include <QRect>

#include <array>
#include <variant>

namespace app {

// 1440 twips to the inch at 96 pixels to the inch makes 15.
inline constexpr int kTwipsPerPixel = 15;

// Integer division drops any remainder: 1455 twips give 97 pixels, but 1460 would give 97 too.
// Keep table values multiples of 15 so that they convert exactly.
constexpr int pixels(int twips) { return twips / kTwipsPerPixel; }
// Position and size are converted separately: Check1's 1440, 1080, 1455, 735 become 96, 72, 97,
// 49.
constexpr QRect pixelRect(int left, int top, int width, int height)
{
    return QRect(pixels(left), pixels(top), pixels(width), pixels(height));
}

// Switch, Button and SendToggle are all held as QPushButton, so only the kind tells them apart.
enum class ControlKind { Lamp, Switch, Button, SendToggle, Label, LineEdit, MultiLineEdit };
enum class FontKind { Default, SwitchFont, ButtonFont, AboutTitle, AboutName };

// The font comes last because it has a default, which lets a row leave it out.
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

// The member of Port that holds a control; its type is the control's class.
using PortMember = std::variant<switching::Lamp *Port::*, QPushButton *Port::*, QLabel *Port::*,
                                QLineEdit *Port::*, QPlainTextEdit *Port::*>;

struct PortControl {
    PortMember member;
    ControlLayout layout;
};

// Keep the count equal to the number of rows: one row too many does not compile, but a missing one
// is filled in as an element with null pointers.
inline constexpr std::array<PortControl, 23> kPortControls{{
    {&Port::Shape1, {"Shape1", ControlKind::Lamp, "", 1920, 360, 495, 495}},
    {&Port::Shape2, {"Shape2", ControlKind::Lamp, "", 4680, 360, 495, 495}},
    {&Port::Shape3, {"Shape3", ControlKind::Lamp, "", 7440, 360, 495, 495}},
    {&Port::Shape4, {"Shape4", ControlKind::Lamp, "", 9960, 360, 495, 495}},
    {&Port::Check1, {"Check1", ControlKind::Switch, "Device 1", 1440, 1080, 1455, 735, FontKind::SwitchFont}},
    {&Port::Check2, {"Check2", ControlKind::Switch, "Device 2", 4200, 1080, 1455, 735, FontKind::SwitchFont}},
    {&Port::Check3, {"Check3", ControlKind::Switch, "Device 3", 6960, 1080, 1455, 735, FontKind::SwitchFont}},
    {&Port::Check4, {"Check4", ControlKind::Switch, "Device 4", 9600, 1080, 1455, 735, FontKind::SwitchFont}},
    {&Port::Command1, {"Command1", ControlKind::Button, "ALL ON", 1200, 2400, 1815, 855, FontKind::ButtonFont}},
    {&Port::Command2, {"Command2", ControlKind::Button, "ALL OFF", 3000, 2400, 1815, 855, FontKind::ButtonFont}},
    {&Port::Command3, {"Command3", ControlKind::Button, "EXIT", 5400, 2400, 1815, 855, FontKind::ButtonFont}},
    {&Port::Command4, {"Command4", ControlKind::Button, "ABOUT", 7200, 2400, 1815, 855, FontKind::ButtonFont}},
    {&Port::chksend, {"chksend", ControlKind::SendToggle, "send", 10440, 2520, 1215, 495}},
    {&Port::Label1, {"Label1", ControlKind::Label, "to", 3960, 3600, 1215, 375}},
    {&Port::Text1, {"Text1", ControlKind::LineEdit, "", 5400, 3600, 3975, 375}},
    {&Port::Label2, {"Label2", ControlKind::Label, "subject", 3960, 4320, 1215, 255}},
    {&Port::Text2, {"Text2", ControlKind::LineEdit, "", 5400, 4200, 3975, 375}},
    {&Port::Label3, {"Label3", ControlKind::Label, "from", 3960, 4920, 1215, 255}},
    {&Port::Text3, {"Text3", ControlKind::LineEdit, "", 5400, 4800, 3975, 375}},
    {&Port::Command5, {"Command5", ControlKind::Button, "close", 10560, 4920, 1215, 495}},
    {&Port::Label4, {"Label4", ControlKind::Label, "message", 1200, 5280, 1215, 255}},
    {&Port::Text4, {"Text4", ControlKind::MultiLineEdit, "", 1200, 5640, 10575, 1935}},
    {&Port::Text5, {"Text5", ControlKind::LineEdit, "status", 1200, 7800, 10575, 495}},
}};

// The alternative stored in the variant is the member's type, so a Label row pointing at
// Port::Text1 gives false here.
constexpr bool memberFits(const PortControl &row)
{
    switch (row.layout.kind) {
    case ControlKind::Lamp:
        return std::holds_alternative<switching::Lamp *Port::*>(row.member);
    case ControlKind::Switch:
    case ControlKind::Button:
    case ControlKind::SendToggle:
        return std::holds_alternative<QPushButton *Port::*>(row.member);
    case ControlKind::Label:
        return std::holds_alternative<QLabel *Port::*>(row.member);
    case ControlKind::LineEdit:
        return std::holds_alternative<QLineEdit *Port::*>(row.member);
    case ControlKind::MultiLineEdit:
        return std::holds_alternative<QPlainTextEdit *Port::*>(row.member);
    }
    // A kind added to the enum without a case above ends here, and the build stops once a row uses
    // it.
    return false;
}

// Every row fills a member of its kind, and no member twice.
constexpr bool membersFit(const std::array<PortControl, kPortControls.size()> &rows)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!memberFits(rows[i]))
            return false;
        // Starting at i + 1 compares each pair once and never a row with itself. Variants are
        // equal only if both the type and the pointer match.
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            if (rows[i].member == rows[j].member)
                return false;
        }
    }
    return true;
}
static_assert(membersFit(kPortControls));

// What a screen reader calls a control whose own text does not say what it
// is: a field by the label a sighted user reads beside it, the status field
// and the lamps by a name of their own (a lamp adds its state to it).
struct SpokenName {
    const char *control;
    const char *label; // a label of the window, or nullptr
    const char *name;  // where no label stands beside the control
};

inline constexpr std::array<SpokenName, 9> kPortSpokenNames{{
    {"Shape1", nullptr, "Device 1 lamp"},
    {"Shape2", nullptr, "Device 2 lamp"},
    {"Shape3", nullptr, "Device 3 lamp"},
    {"Shape4", nullptr, "Device 4 lamp"},
    {"Text1", "Label1", nullptr},
    {"Text2", "Label2", nullptr},
    {"Text3", "Label3", nullptr},
    {"Text4", "Label4", nullptr},
    {"Text5", nullptr, "status"},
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

// The end points are in twips but the width is already in pixels: passed through pixels(), a width
// of 2 would become 0.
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
