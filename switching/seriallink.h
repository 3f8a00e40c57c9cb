#pragma once

// The line to the controller board, as the switches see it: codes go in,
// and the link reports whether it can currently deliver them.

#include <QObject>
#include <QString>

namespace switching {

class SerialLink : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Opens the line; codes written before this are held and sent on opening.
    virtual void open() = 0;
    // Hands one code to the line and returns at once.
    virtual void writeCode(char code) = 0;
    // Empty while the line works, else a sentence for the operator.
    virtual QString problem() const = 0;

Q_SIGNALS:
    void problemChanged(const QString &problem);
};

} // namespace switching
