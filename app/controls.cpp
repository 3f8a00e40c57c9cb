#include "app/controls.h"

#include "switching/lamp.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <type_traits>
#include <variant>

namespace app {

// Default returns the application's font untouched; the other kinds leave the switch and are made
// bold at the end.
QFont fontFor(FontKind kind)
{
    QFont font;
    switch (kind) {
    case FontKind::Default:
        return font;
    case FontKind::SwitchFont:
        font = QFont(QStringLiteral("Times New Roman"));
        font.setPointSizeF(14.25);
        break;
    case FontKind::ButtonFont:
    case FontKind::AboutTitle:
        font = QFont(QStringLiteral("Arial"));
        font.setPointSizeF(18);
        break;
    case FontKind::AboutName:
        font = QFont(QStringLiteral("MS Sans Serif"));
        font.setPointSizeF(18);
        break;
    }
    font.setBold(true);
    return font;
}

QString panelWindowTitle(const QString &settingsFile, const QString &usualSettingsFile)
{
    const QString caption = QString::fromLatin1(kPortWindow.caption);
    if (settingsFile == usualSettingsFile)
        return caption;
    return caption + QStringLiteral(" - ") + QFileInfo(settingsFile).fileName();
}

void applyWindowLayout(QWidget &window, const WindowLayout &layout)
{
    window.setWindowTitle(QString::fromLatin1(layout.caption));
    // CustomizeWindowHint turns off the default decorations, so just the title and the close
    // button are left. This replaces all earlier flags, so a caller that wants more adds them
    // afterwards.
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint);
    // The layout's numbers are not pixels; pixelRect() converts them. The same rectangle gives
    // position and fixed size, so the two cannot differ.
    const QRect client = pixelRect(layout.left, layout.top, layout.width, layout.height);
    window.setGeometry(client);
    window.setFixedSize(client.size());
}

namespace {

// The class of each control is the type of the member that holds it.
template <typename Widget> Widget *create(const ControlLayout &row, QWidget *parent);

// A lamp shows no text, so the row is not used here; place() still applies its name and geometry.
template <> switching::Lamp *create(const ControlLayout &, QWidget *parent)
{
    return new switching::Lamp(parent);
}

template <> QPushButton *create(const ControlLayout &row, QWidget *parent)
{
    auto *button = new QPushButton(QString::fromUtf8(row.text), parent);
    // Switch and SendToggle stay down when clicked, a plain Button springs back.
    button->setCheckable(row.kind != ControlKind::Button);
    return button;
}

template <> QLabel *create(const ControlLayout &row, QWidget *parent)
{
    return new QLabel(QString::fromUtf8(row.text), parent);
}

template <> QLineEdit *create(const ControlLayout &row, QWidget *parent)
{
    return new QLineEdit(QString::fromUtf8(row.text), parent);
}

template <> QPlainTextEdit *create(const ControlLayout &row, QWidget *parent)
{
    auto *edit = new QPlainTextEdit(QString::fromUtf8(row.text), parent);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Tab leaves the field like any other: a tab typed into a message would
    // trap a keyboard user, and no command carries one.
    edit->setTabChangesFocus(true);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return edit;
}

// The parent owns the new widget and deletes it.
QWidget *createControl(const ControlLayout &row, QWidget *parent)
{
    switch (row.kind) {
    case ControlKind::Lamp:
        return create<switching::Lamp>(row, parent);
    case ControlKind::Switch:
    case ControlKind::SendToggle:
    case ControlKind::Button:
        return create<QPushButton>(row, parent);
    case ControlKind::Label:
        return create<QLabel>(row, parent);
    case ControlKind::LineEdit:
        return create<QLineEdit>(row, parent);
    case ControlKind::MultiLineEdit:
        return create<QPlainTextEdit>(row, parent);
    }
    // A new ControlKind needs a case above: place() uses the pointer without a test.
    return nullptr;
}

void place(QWidget *control, const ControlLayout &row)
{
    // The object name is also the key under which buildControls() returns the widget.
    control->setObjectName(QString::fromLatin1(row.name));
    control->setGeometry(pixelRect(row.left, row.top, row.width, row.height));
    // A Default row sets no font, so the control goes on following the one it inherits.
    if (row.font != FontKind::Default)
        control->setFont(fontFor(row.font));
}

// Without it the main window is an anonymous filler to a screen reader.
QAccessibleInterface *mainWindowInterface(const QString &className, QObject *object)
{
    if (className == QLatin1String(Port::staticMetaObject.className()) && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

void nameControls(Port &window)
{
    for (const SpokenName &row : kPortSpokenNames) {
        auto *control = window.findChild<QWidget *>(QString::fromLatin1(row.control), Qt::FindDirectChildrenOnly);
        Q_ASSERT(control);
        if (row.label) {
            // Qt names a field after the label whose buddy it is.
            auto *label = window.findChild<QLabel *>(QString::fromLatin1(row.label), Qt::FindDirectChildrenOnly);
            Q_ASSERT(label);
            label->setBuddy(control);
        } else if (auto *lamp = qobject_cast<switching::Lamp *>(control)) {
            lamp->setLabel(QString::fromUtf8(row.name));
        } else {
            control->setAccessibleName(QString::fromUtf8(row.name));
        }
    }
}

} // namespace

QHash<QString, QWidget *> buildControls(QWidget &window, std::span<const ControlLayout> rows)
{
    QHash<QString, QWidget *> controls;
    for (const ControlLayout &row : rows) {
        QWidget *control = createControl(row, &window);
        place(control, row);
        // Names should be unique within a table: a second row of the same name replaces the first
        // in the hash, though both widgets exist in the window.
        controls.insert(control->objectName(), control);
    }
    return controls;
}

void buildControls(Port &window, std::span<const PortControl> rows)
{
    for (const PortControl &row : rows) {
        std::visit(
            [&](auto member) {
                using Widget =
                    std::remove_pointer_t<std::remove_reference_t<decltype(window.*member)>>;
                Widget *control = create<Widget>(row.layout, &window);
                place(control, row.layout);
                window.*member = control;
            },
            row.member);
    }
    static const bool installed = [] {
        QAccessible::installFactory(mainWindowInterface);
        return true;
    }();
    Q_UNUSED(installed);
    nameControls(window);
}

} // namespace app
