#pragma once

// Mails the four devices' captions to the operator and leaves the same
// status line in the window's status box.

#include <QString>

namespace mail {

class MailFacility;

class AcknowledgmentView {
public:
    virtual ~AcknowledgmentView() = default;
    virtual QString statusText() const = 0;
    virtual void setStatusText(const QString &text) = 0;
    virtual QString deviceCaption(int device) const = 0;
    virtual void pause(int ms) = 0;
};

class AcknowledgmentSender {
public:
    static constexpr int kPauseMs = 200;
    static inline const QString kSubject = QStringLiteral("aknowledgment message");
    static inline const QString kBodyStart = QStringLiteral(" command implemented successfuly");

    // An empty recipient writes the status box and sends nothing.
    AcknowledgmentSender(MailFacility &facility, AcknowledgmentView &view, const QString &recipient)
        : m_facility(facility), m_view(view), m_recipient(recipient)
    {
    }

    void send();

private:
    MailFacility &m_facility;
    AcknowledgmentView &m_view;
    QString m_recipient;
};

} // namespace mail
