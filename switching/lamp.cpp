/*
 * Keeps one colour and paints it as an outlined circle; a changed colour only schedules the
 * repaint, which Qt later delivers to paintEvent.
 */
#include "switching/lamp.h"

#include "switching/devicetable.h"

#include <QPainter>

namespace switching {

Lamp::Lamp(QWidget *parent) : QWidget(parent), m_color(QRgb(kLampOff)) {}

void Lamp::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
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
