#pragma once

// The main window. It owns every control for the whole run; the controls
// hold the panel's state, and their change events drive switching, mail
// and commands.

#include "app/frmabout.h"
#include "commands/commandinterpreter.h"
#include "commands/commandsource.h"
#include "commands/senderpolicy.h"
#include "mail/acknowledgmentsender.h"
#include "mail/inboxreader.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace switching {
class DeviceSwitches;
class Lamp;
class SerialLink;
} // namespace switching
namespace mail {
class MailFacility;
}

namespace app {

struct PortTimings {
    int startupPauseMs = 1000;
    int pollMs = 5000;
    int clearMs = 45000;
};

struct PortParts {
    switching::SerialLink *link = nullptr;
    mail::MailFacility *mail = nullptr;
    QString acknowledgmentRecipient;
    commands::SenderPolicy senders{std::nullopt, QString()};
    // Set where commands/signed_by is: only signed mail commands.
    std::shared_ptr<commands::SignedCommands> signedCommands;
    mail::StartAt startAt = mail::StartAt::First;
    // Blocks the UI thread; timer ticks that fall due meanwhile run afterwards.
    std::function<void(int ms)> pause;
    // Ends the process at once (EXIT).
    std::function<void()> endProgram;
};

class Port : public QWidget,
             private commands::CommandPanel,
             private mail::MailView,
             private mail::AcknowledgmentView {
    Q_OBJECT
public:
    explicit Port(PortParts parts, PortTimings timings = {}, QWidget *parent = nullptr);
    ~Port() override;

    // The start-up sequence; run once after the window is created.
    void load();
    // What a status mail does: the send toggle on and off, an acknowledgment
    // at each change, the fields emptied.
    void sendStatus();

    FrmAbout *about() const { return m_about; }
    qint32 messageCounter() const { return m_reader->counter(); }
    switching::DeviceSwitches &devices() { return *m_devices; }
    // Closed by its close button or close box: it carries out nothing more.
    bool isClosed() const { return m_closed; }

    switching::Lamp *Shape1, *Shape2, *Shape3, *Shape4;
    QPushButton *Check1, *Check2, *Check3, *Check4;
    QPushButton *Command1, *Command2, *Command3, *Command4, *Command5;
    QPushButton *chksend;
    QLabel *Label1, *Label2, *Label3, *Label4;
    QLineEdit *Text1, *Text2, *Text3, *Text5;
    QPlainTextEdit *Text4;
    QTimer *Timer1, *Timer2;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void connectControls();
    void interpret();
    void exitClicked();
    void aboutClicked();

    // Write the field, telling m_commandSource where the text came from,
    // and run the interpreter when the text changes.
    void setSubjectText(const QString &text, bool fromMail);
    void setMessageText(const QString &text, bool fromMail);

    // commands::CommandPanel
    void setDevice(int device, bool on) override;
    void setSendToggle(bool on) override;
    void setSubject(const QString &text) override { setSubjectText(text, false); }
    void setMessage(const QString &text) override { setMessageText(text, false); }
    void pause(int ms) override;

    // mail::MailView
    void beginMessage(const QString &senderAddress, const QString &authenticationResults,
                      mail::Showing showing) override;
    void signatureOf(const mail::SignatureFacts *facts) override { m_commandSource.setSignature(facts); }
    void showMailField(mail::MailField field, const QString &text) override;
    void endMessage() override;
    QString messageField() const override { return m_messageText; }
    void setMessageField(const QString &text) override { setMessageText(text, false); }
    void setCloseEnabled(bool enabled) override;
    void closeWindow() override;

    // mail::AcknowledgmentView
    QString statusText() const override;
    void setStatusText(const QString &text) override;
    QString deviceCaption(int device) const override;

    PortParts m_parts;
    PortTimings m_timings;
    std::unique_ptr<switching::DeviceSwitches> m_devices;
    commands::CommandSource m_commandSource{m_parts.senders, m_parts.signedCommands};
    commands::CommandInterpreter m_interpreter{*this, m_commandSource};
    std::unique_ptr<mail::InboxReader> m_reader;
    std::unique_ptr<mail::AcknowledgmentSender> m_acknowledgments;
    QPointer<FrmAbout> m_about;
    // Once closed the window carries out nothing more, though the program may
    // run on for the About window; session and port are let go at its end.
    bool m_closed = false;

    // The message field's exact text; the widget may normalise line ends.
    QString m_messageText;
    // The message being shown is the walk's first showing of it.
    bool m_firstShowing = false;
};

} // namespace app
