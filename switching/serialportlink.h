#pragma once

// The serial line to the controller board on a real port. Codes are kept
// until the port confirms it has written them, so a port that is missing at
// start-up or vanishes later gets every code, in order, once it is back.

#include "switching/seriallink.h"

#include <QByteArray>
#include <QSerialPort>
#include <QTimer>

namespace switching {

// Opens the port once and closes it again: empty when it opens, else why
// not and what to do about it.
QString checkSerialPort(const QString &path);
// What to do when this user may not open the port.
QString portPermissionFix(const QString &path);

class SerialPortLink : public SerialLink {
    Q_OBJECT
public:
    static constexpr int kDefaultRetryMs = 3000;
    static constexpr qsizetype kMaxHeldBytes = 64 * 1024;

    explicit SerialPortLink(const QString &portPath, QObject *parent = nullptr,
                            int retryMs = kDefaultRetryMs);
    ~SerialPortLink() override;

    void open() override;
    void writeCode(char code) override;
    QString problem() const override { return m_problem; }

    bool isOpen() const { return m_port.isOpen(); }
    // Codes not yet confirmed as written to the port.
    QByteArray heldCodes() const { return m_held; }

private:
    bool tryOpen();
    void pump();
    void settle();
    void onError(QSerialPort::SerialPortError error);
    void fail(const QString &what);
    void setProblem(const QString &problem);

    QString m_path;
    QSerialPort m_port;
    QTimer m_retry;
    QByteArray m_held;
    qsizetype m_inFlight = 0;
    bool m_wanted = false;
    bool m_modemLinesWarned = false;
    QString m_problem;
};

} // namespace switching
