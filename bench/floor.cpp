// The floor the panel is measured against: a program of our own that loads
// what the panel loads and does no more. A bare Qt window (made, and shown
// where there is a display, as the panel's), and on request one TLS socket,
// the session bus, the mail composer, the serial port, the panel's controls
// and a tick of its own.
//
//     dovrask_floor [--tls [PORT --ca FILE]] [--bus] [--mime] [--serial PATH] [--controls] [--tick MS [--worker]]
//
// --worker: a thread woken at every tick of its own, as a client's store
// is refreshed once per tick.

#include "app/controls.h"
#include "app/layout.h"
#include "mail/message/composedmail.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSerialPort>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace {

bool headless()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    const auto given = [&](const char *flag) { return arguments.contains(QLatin1String(flag)); };
    const auto value = [&](const char *flag) {
        const qsizetype at = arguments.indexOf(QLatin1String(flag));
        return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
    };

    QWidget window;
    window.setWindowTitle(QStringLiteral("floor"));
    window.setGeometry(app::pixelRect(app::kPortWindow.left, app::kPortWindow.top, app::kPortWindow.width,
                                      app::kPortWindow.height));
    if (given("--controls")) {
        std::vector<app::ControlLayout> rows;
        for (const app::PortControl &row : app::kPortControls)
            rows.push_back(row.layout);
        app::buildControls(window, rows);
    }
    // Connected where a server is named (a port on 127.0.0.1 and the CA
    // file it is trusted by), as the panel's store is.
    std::unique_ptr<QSslSocket> socket;
    if (given("--tls")) {
        socket = std::make_unique<QSslSocket>();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        if (const QString caFile = value("--ca"); !caFile.isEmpty())
            configuration.addCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
        socket->setSslConfiguration(configuration);
        if (const int port = value("--tls").toInt(); port > 0) {
            socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(port));
            (void)socket->waitForEncrypted(5000);
        }
    }
    if (given("--bus")) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.registerService(QStringLiteral("org.example.dovraskfloor.p%1").arg(QCoreApplication::applicationPid()));
    }
    if (given("--mime")) {
        // The panel's own composer: what it loads for mail is its own code.
        (void)mail::composeMail({QStringLiteral("floor@example.org"), QStringLiteral("op@example.org"),
                                 QStringLiteral("floor"), QStringLiteral("floor"), QDateTime::currentDateTimeUtc(),
                                 QStringLiteral("floor@example.org")});
    }
    QSerialPort serial;
    if (const QString path = value("--serial"); !path.isEmpty()) {
        serial.setPortName(path);
        (void)serial.open(QIODevice::ReadWrite);
    }
    QTimer tick;
    QThread worker;
    QTimer refresh;
    if (const int ms = value("--tick").toInt(); ms > 0) {
        tick.setTimerType(Qt::PreciseTimer);
        tick.start(ms);
        if (given("--worker")) {
            refresh.setTimerType(Qt::PreciseTimer);
            refresh.setInterval(ms);
            refresh.moveToThread(&worker);
            QObject::connect(&worker, &QThread::started, &refresh, qOverload<>(&QTimer::start));
            worker.start();
        }
    }
    if (!headless())
        window.show();
    const int status = QApplication::exec();
    worker.quit();
    worker.wait();
    return status;
}
