/*
 * Delivers each message by one run of a local program, which gets the message as its input and the
 * two addresses as arguments. Its exit code is then sorted into sent, refused for good or to be
 * tried again. Nothing is kept between deliveries, so there is no session to open or close, and
 * check() only looks at the program's file without running it.
 */
#include "mail/send/transportparts.h"

#include "mail/net/childprocess.h"

#include <QFileInfo>
#include <QProcessEnvironment>

#include <sysexits.h>

namespace mail {

namespace {

// The sendmail program prints nothing on success.
constexpr qsizetype kSendmailOutputLimit = 64 * 1024;

class SendmailTransport final : public Transport {
public:
    SendmailTransport(TransportSettings settings, const Cancellation &cancellation)
        : m_settings(std::move(settings)), m_cancellation(cancellation)
    {
    }

    DeliveryResult deliver(const QByteArray &from, const QByteArray &to, const QByteArray &message) override
    {
        if (const auto bad = checkEnvelope(from, to))
            return *bad;
        const QString &program = m_settings.endpoint.path;
        // The program reads the local convention: lines ended by LF.
        QByteArray input = message;
        // Only pairs are changed: "a\r\nb" becomes "a\nb", while a message that has LF ends
        // already goes through as it is.
        input.replace("\r\n", "\n");
        // The "--" ends the options, so the recipient after it is read as an address. Latin-1
        // loses nothing here, since checkEnvelope() let only ASCII through.
        const ChildResult run =
            runChild(program,
                     {QStringLiteral("-i"), QStringLiteral("-f"), QString::fromLatin1(from), QStringLiteral("--"),
                      QString::fromLatin1(to)},
                     input, QProcessEnvironment(QProcessEnvironment::InheritFromParent), kSendmailOutputLimit,
                     QDeadlineTimer(m_settings.messageTimeoutMs), m_cancellation);
        // Without an exit code there is no verdict on the message, so it stays fit for another
        // try.
        if (run.ending != ChildResult::Ending::Exited)
            return {DeliveryResult::Kind::Temporary, printable(run.error.toUtf8())};
        QString detail = run.exitCode == 0 ? QStringLiteral("handed to %1").arg(program)
                                           : QStringLiteral("%1 exited with %2").arg(program).arg(run.exitCode);
        if (!run.error.isEmpty())
            detail += QStringLiteral(": ") + printable(run.error.toUtf8());
        // Only these three codes speak against the message or its recipient. Any other one, such
        // as EX_TEMPFAIL or a program that fails to start its work, must not cost the message, so
        // it counts as temporary.
        switch (run.exitCode) {
        case 0:
            return {DeliveryResult::Kind::Sent, detail};
        case EX_DATAERR:
        case EX_NOUSER:
        case EX_NOHOST:
            return {DeliveryResult::Kind::Permanent, detail};
        default:
            return {DeliveryResult::Kind::Temporary, detail};
        }
    }

    QString check() override
    {
        const QFileInfo program(m_settings.endpoint.path);
        if (!program.exists())
            throw ConnectionError("no such program: install a mail server that provides it (apt-get install exim4) "
                                  "or set mail/transport to an SMTP server");
        // A directory can carry the execute bit too, hence both tests.
        if (!program.isFile() || !program.isExecutable())
            throw ConnectionError("not a program this user may run");
        return QStringLiteral("the program is there to take the acknowledgments");
    }

private:
    TransportSettings m_settings;
    // Held by reference: the caller's object must outlive the transport.
    const Cancellation &m_cancellation;
};

} // namespace

std::unique_ptr<Transport> makeSendmailTransport(TransportSettings settings, const Cancellation &cancellation)
{
    return std::make_unique<SendmailTransport>(std::move(settings), cancellation);
}

} // namespace mail
