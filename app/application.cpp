#include "app/application.h"

#include "app/logging.h"
#include "app/port.h"
#include "app/settings.h"
#include "app/stopsignals.h"
#include "mail/mailclient.h"
#include "switching/serialportlink.h"

#include <QApplication>
#include <QFont>
#include <QThread>
#include <QTimer>

#include <malloc.h>
#include <unistd.h>

namespace app {

void returnLargeBuffersAtOnce()
{
    // A fixed threshold: by default glibc raises it after each large free.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

int run(QApplication &application)
{
    QApplication::setOrganizationName(QStringLiteral("dovrask"));
    QApplication::setApplicationName(QStringLiteral("dovrask"));
    QApplication::setApplicationDisplayName(QStringLiteral("Dovrask"));
    QApplication::setDesktopFileName(QStringLiteral("dovrask"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/dovrask/icon.png")));
    // Closer in metrics to the original face than fontconfig's default choice.
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));

    const QSettings store;
    const Settings settings = Settings::read(store);
    qCInfo(lcApp).noquote() << "settings from" << store.fileName();

    switching::SerialPortLink link(settings.serialPort);
    mail::MailClient mail(settings.mail);
    PortParts parts;
    parts.link = &link;
    parts.mail = &mail;
    parts.acknowledgmentRecipient = settings.acknowledgmentRecipient;
    parts.senders = commands::SenderPolicy(settings.allowedSenders, settings.acknowledgmentRecipient,
                                           settings.trustedAuthservId);
    if (parts.senders.allowsNoOne())
        qCWarning(lcApp).noquote() << commands::SenderPolicy::kCommandsOff;
    if (settings.acknowledgmentRecipient.isEmpty())
        qCWarning(lcApp) << "status is not mailed: set acknowledgment/recipient";
    parts.pause = [](int ms) { QThread::msleep(ms); };
    // EXIT ends at once; the mail work in flight is abandoned first, so that
    // no sendmail is left behind and what was not sent stays in the outbox.
    parts.endProgram = [&mail] {
        mail.stop();
        ::_exit(0);
    };

    Port port(std::move(parts));
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &application, [&application](int signal) {
        qCInfo(lcApp).noquote() << "stopping on signal" << signal;
        application.quit();
    });
    port.show();
    QTimer::singleShot(0, &port, &Port::load);
    const int status = application.exec();
    qCInfo(lcApp) << "stopped";
    return status;
}

} // namespace app
