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

    // What a screen reader says for the lamp ("Device 1 lamp"); its name
    // adds the state, ", on" or ", off", and follows the colour.
    void setLabel(const QString &label);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void nameAfterState();

    QColor m_color;
    QString m_label;
};

} // namespace switching
