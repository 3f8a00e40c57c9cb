#include "app/controls.h"

#include "switching/lamp.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace app {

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

void applyWindowSpec(QWidget &window, const WindowSpec &spec)
{
    window.setWindowTitle(QString::fromLatin1(spec.caption));
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint);
    const QRect client = pixelRect(spec.left, spec.top, spec.width, spec.height);
    window.setGeometry(client);
    window.setFixedSize(client.size());
}

static QWidget *createControl(ControlKind kind, const QString &text, QWidget *parent)
{
    switch (kind) {
    case ControlKind::Lamp:
        return new switching::Lamp(parent);
    case ControlKind::Switch:
    case ControlKind::SendToggle: {
        auto *toggle = new QPushButton(text, parent);
        toggle->setCheckable(true);
        return toggle;
    }
    case ControlKind::Button:
        return new QPushButton(text, parent);
    case ControlKind::Label:
        return new QLabel(text, parent);
    case ControlKind::LineEdit:
        return new QLineEdit(text, parent);
    case ControlKind::MultiLineEdit: {
        auto *edit = new QPlainTextEdit(text, parent);
        edit->setLineWrapMode(QPlainTextEdit::NoWrap);
        edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        return edit;
    }
    }
    return nullptr;
}

QHash<QString, QWidget *> buildControls(QWidget &window, std::span<const ControlSpec> specs)
{
    QHash<QString, QWidget *> controls;
    for (const ControlSpec &spec : specs) {
        const QString name = QString::fromLatin1(spec.name);
        QWidget *control = createControl(spec.kind, QString::fromUtf8(spec.text), &window);
        control->setObjectName(name);
        control->setGeometry(pixelRect(spec.left, spec.top, spec.width, spec.height));
        if (spec.font != FontKind::Default)
            control->setFont(fontFor(spec.font));
        controls.insert(name, control);
    }
    return controls;
}

} // namespace app
