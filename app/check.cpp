#include "app/check.h"

#include "app/logging.h"
#include "app/panelidentity.h"
#include "app/remote.h"
#include "app/settings.h"
#include "app/settingsfile.h"
#include "app/signedsetup.h"
#include "commands/senderpolicy.h"
#include "mail/mailcheck.h"
#include "switching/serialportlink.h"

#include <QFileInfo>
#include <QTextStream>

namespace app {

namespace {

// Borrows the stream, which must outlive it.
class Report {
public:
    explicit Report(QTextStream &out) : m_out(out) {}

    void line(bool ok, const QString &item, const QString &text)
    {
        // Once false it stays false, so a later good line cannot hide an earlier problem.
        // skipped() leaves it alone.
        m_allOk = m_allOk && ok;
        write(ok ? "ok       " : "PROBLEM  ", item, text);
    }
    // Not looked at, which is no fault.
    void skipped(const QString &item, const QString &text) { write("skipped  ", item, text); }
    bool allOk() const { return m_allOk; }

private:
    void write(const char *mark, const QString &item, const QString &text)
    {
        // The marks are all nine characters wide and items are padded to 26, so the texts line up:
        // "acknowledgment/recipient" has 24 characters and gets two more. A longer item would be
        // kept whole and push its text to the right.
        m_out << mark << item.leftJustified(26) << ' ' << text << '\n';
        // Each line appears before the next check begins, even when the output is a pipe.
        m_out.flush();
    }

    QTextStream &m_out;
    bool m_allOk = true;
};

} // namespace

int runCheck(const QSettings &store, QTextStream &out)
{
    return runCheck(SettingsFile(store.fileName()), out);
}

int runCheck(const SettingsFile &file, QTextStream &out)
{
    Report report(out);
    QList<SettingsProblem> problems;
    const Settings settings = Settings::read(file, &problems);
    if (problems.isEmpty())
        report.line(true, QStringLiteral("settings"),
                    file.state() == SettingsFile::State::Read
                        ? escaped(file.path())
                        : QStringLiteral("%1 does not exist: every setting has its default").arg(escaped(file.path())));
    for (const SettingsProblem &problem : problems)
        report.line(false, problem.key, problem.text);

    const QString portItem = QStringLiteral("serial/port");
    const PanelIdentity identity = PanelIdentity::of(file.path());
    if (const qint64 holder = PanelLock::holderOf(identity.lockFile); holder != 0) {
        // Opening the port could take it from the panel, or let a code fall
        // between the two; the panel says how its port is.
        const QString panel = holder > 0 ? QStringLiteral("the panel running on these settings (pid %1)").arg(holder)
                                         : QStringLiteral("the panel running on these settings");
        const RunningPort running = askRunningPort(identity);
        if (!running.answered)
            report.skipped(portItem, QStringLiteral("not opened: %1 may hold %2").arg(panel, settings.serialPort));
        else if (running.problem.isEmpty())
            report.line(true, portItem, QStringLiteral("not opened: %1 holds %2 open").arg(panel, running.serialPort));
        else
            report.line(false, portItem, QStringLiteral("not opened: %1 reports %2").arg(panel, running.problem));
    } else {
        const QString port = switching::checkSerialPort(settings.serialPort);
        report.line(port.isEmpty(), portItem,
                    port.isEmpty() ? settings.serialPort + QStringLiteral(" opens")
                                   : settings.serialPort + QStringLiteral(": ") + port);
    }

    const mail::CheckOutcome certificates = mail::checkCertificates(settings.mail);
    report.line(certificates.ok, QStringLiteral("certificates"), certificates.text);
    const mail::CheckOutcome inbox = mail::checkStore(settings.mail);
    report.line(inbox.ok, QStringLiteral("mail/store"), inbox.text);
    if (const QString elsewhere = mail::mailBesideTheStore(settings.mail); !elsewhere.isEmpty())
        report.line(false, QStringLiteral("mail/store"), elsewhere);
    const mail::CheckOutcome transport = mail::checkTransport(settings.mail);
    report.line(transport.ok, QStringLiteral("mail/transport"), transport.text);

    const commands::SenderPolicy senders(settings.allowedSenders, settings.acknowledgmentRecipient,
                                         settings.trustedAuthservId);
    // Where signatures are asked for, the From does not count.
    const bool signedOnly = settings.signatures.required;
    report.line(signedOnly || !senders.allowsNoOne(), QStringLiteral("commands/allowed_senders"),
                signedOnly ? QStringLiteral("not used: only mail signed by a key of commands/signed_by commands")
                : senders.allowsNoOne() ? commands::SenderPolicy::kCommandsOff
                : settings.allowedSenders ? QStringLiteral("mail from these senders commands: %1").arg(*settings.allowedSenders)
                                          : QStringLiteral("mail from %1 commands").arg(settings.acknowledgmentRecipient));
    for (const SignedByLine &line : checkSignedBy(settings.signatures))
        report.line(line.ok, line.item, line.text);
    report.line(!settings.acknowledgmentRecipient.isEmpty(), QStringLiteral("acknowledgment/recipient"),
                settings.acknowledgmentRecipient.isEmpty()
                    ? QStringLiteral("not set: status is not mailed")
                    : QStringLiteral("status is mailed to %1").arg(settings.acknowledgmentRecipient));
    return report.allOk() ? 0 : 1;
}

} // namespace app
