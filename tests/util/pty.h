#pragma once

// Test helpers for the serial line: a real pseudo-terminal whose far side
// the test reads, and a socat pty at a fixed path that can vanish and return.

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <termios.h>

namespace testutil {

class Pty {
public:
    Pty();
    ~Pty();
    bool isValid() const { return m_master >= 0; }
    QString slavePath() const { return m_slavePath; }
    // Reads what arrived at the far side, waiting up to timeoutMs for at least `want` bytes.
    QByteArray read(int want, int timeoutMs = 3000);
    termios slaveAttributes() const;

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};

// socat's pty at `linkPath`; what the panel writes lands in `outputFile`.
class SocatPty {
public:
    SocatPty(QString linkPath, QString outputFile);
    ~SocatPty();
    bool start();
    void stop();
    QByteArray output() const;
    // Waits (running the event loop) until the output holds `expected`.
    bool waitForOutput(const QByteArray &expected, int timeoutMs = 10000) const;

private:
    QString m_link;
    QString m_output;
    QProcess m_process;
};

} // namespace testutil
