#include "switching/lamp.h"

#include "switching/devicetable.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace switching {

namespace {

// A lamp shows a state and takes no input: a picture, not an empty filler.
QAccessibleInterface *lampInterface(const QString &className, QObject *object)
{
    if (className == QLatin1String(Lamp::staticMetaObject.className()) && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Graphic);
    return nullptr;
}

} // namespace

Lamp::Lamp(QWidget *parent) : QWidget(parent), m_color(QRgb(kLampOff))
{
    static const bool installed = [] {
        QAccessible::installFactory(lampInterface);
        return true;
    }();
    Q_UNUSED(installed);
}

void Lamp::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    nameAfterState();
    update();
}

void Lamp::setLabel(const QString &label)
{
    m_label = label;
    nameAfterState();
}

void Lamp::nameAfterState()
{
    if (m_label.isEmpty())
        return;
    // Setting the name tells a screen reader that it changed.
    setAccessibleName(m_label + (m_color == QColor(QRgb(kLampOn)) ? QStringLiteral(", on") : QStringLiteral(", off")));
}

void Lamp::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(m_color);
    // Half a pixel inwards on each side keeps the 1-pixel outline within the widget.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

} // namespace switching
