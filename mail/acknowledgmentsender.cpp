/*
 * Builds a status line from the device captions, shows it, and mails it when a recipient is set
 * and resolves. The closing pause runs whether or not mail was sent.
 */
#include "mail/acknowledgmentsender.h"

#include "mail/logging.h"
#include "mail/mailfacility.h"

namespace mail {

void AcknowledgmentSender::send()
{
    m_view.setStatusText(QString());
    QString line = m_view.statusText();
    // Captions A to D are appended as ": A : B : C : D".
    for (int device = 1; device <= 4; ++device)
        line += (device == 1 ? QStringLiteral(": ") : QStringLiteral(" : ")) + m_view.deviceCaption(device);
    m_view.setStatusText(line);

    if (m_recipient.isEmpty()) {
        qCWarning(lcMail) << "acknowledgment not mailed: set acknowledgment/recipient";
    } else {
        m_facility.compose();
        m_facility.setRecipientAddress(m_recipient);
        m_facility.setSubject(kSubject);
        // The body reads the box back, so it carries the line just shown.
        m_facility.setBody(kBodyStart + m_view.statusText());
        if (m_facility.resolveRecipient())
            m_facility.send();
        else
            qCWarning(lcMail).noquote() << "acknowledgment not mailed: cannot deliver to" << m_recipient;
    }
    m_view.pause(kPauseMs);
}

} // namespace mail
