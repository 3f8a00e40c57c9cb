#pragma once

// Turns SIGTERM and SIGINT into an orderly quit of the event loop, so that
// a service manager's stop closes the serial port and leaves waiting
// acknowledgments in the outbox for the next run.

#include <QObject>

class QSocketNotifier;

namespace app {

class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

Q_SIGNALS:
    void stopRequested(int signal);

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace app
