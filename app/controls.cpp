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

void applyWindowLayout(QWidget &window, const WindowLayout &layout)
{
    window.setWindowTitle(QString::fromLatin1(layout.caption));
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint);
    const QRect client = pixelRect(layout.left, layout.top, layout.width, layout.height);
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

QHash<QString, QWidget *> buildControls(QWidget &window, std::span<const ControlLayout> rows)
{
    QHash<QString, QWidget *> controls;
    for (const ControlLayout &row : rows) {
        const QString name = QString::fromLatin1(row.name);
        QWidget *control = createControl(row.kind, QString::fromUtf8(row.text), &window);
        control->setObjectName(name);
        control->setGeometry(pixelRect(row.left, row.top, row.width, row.height));
        if (row.font != FontKind::Default)
            control->setFont(fontFor(row.font));
        controls.insert(name, control);
    }
    return controls;
}

} // namespace app
