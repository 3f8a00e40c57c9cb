#pragma once

// A device lamp: a solid filled circle in the lamp's colour.

#include <QColor>
#include <QWidget>

namespace switching {

class Lamp : public QWidget {
    Q_OBJECT
public:
    explicit Lamp(QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};

} // namespace switching
