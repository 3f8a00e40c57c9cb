#include "app/port.h"

#include "app/controls.h"
#include "app/frmabout.h"
#include "app/logging.h"
#include "app/shownfieldtext.h"
#include "mail/mailfacility.h"
#include "switching/deviceswitches.h"
#include "switching/lamp.h"
#include "switching/seriallink.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <utility>

namespace app {

Port::Port(PortParts parts, PortTimings timings, QWidget *parent)
    : QWidget(parent), m_parts(std::move(parts)), m_timings(timings)
{
    // Checked in debug builds only; the pointers and functions are used later without another
    // test.
    Q_ASSERT(m_parts.link && m_parts.mail && m_parts.pause && m_parts.endProgram);
    setObjectName(QStringLiteral("Port"));
    applyWindowLayout(*this, kPortWindow);
    setWindowIcon(QIcon(QStringLiteral(":/dovrask/icon.png")));

    auto *picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("Picture"));
    picture->setPixmap(QPixmap(QStringLiteral(":/dovrask/background.png")));
    picture->setGeometry(0, 0, 16, 16);

    // The control pointers must be set before m_devices and connectControls read them.
    buildControls(*this, kPortControls);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(m_timings.pollMs);
    // Ticks on time: the mail worker refreshes just before each one.
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(m_timings.clearMs);

    m_devices = std::make_unique<switching::DeviceSwitches>(
        std::array<QAbstractButton *, 4>{Check1, Check2, Check3, Check4},
        std::array<switching::Lamp *, 4>{Shape1, Shape2, Shape3, Shape4}, *m_parts.link);
    // The casts are made here because MailView and AcknowledgmentView are private bases: inside
    // make_unique the conversion from Port would not compile.
    m_reader = std::make_unique<mail::InboxReader>(*m_parts.mail, static_cast<mail::MailView &>(*this),
                                                   m_parts.startAt);
    m_acknowledgments = std::make_unique<mail::AcknowledgmentSender>(
        *m_parts.mail, static_cast<mail::AcknowledgmentView &>(*this),
        m_parts.acknowledgmentRecipient);
    // Comes last, since the handlers dereference m_devices, m_reader and m_acknowledgments.
    connectControls();
}

Port::~Port()
{
    // FrmAbout is created without a parent, so Qt does not delete it with this window. The
    // QPointer is null if it was never opened or is already gone, and deleting null does nothing.
    delete m_about;
}

void Port::connectControls()
{
    connect(Command1, &QPushButton::clicked, this, [this] { m_devices->allOn(); });
    connect(Command2, &QPushButton::clicked, this, [this] { m_devices->allOff(); });
    connect(Command3, &QPushButton::clicked, this, &Port::exitClicked);
    connect(Command4, &QPushButton::clicked, this, &Port::aboutClicked);
    connect(Command5, &QPushButton::clicked, this, [this] { m_reader->close(); });
    // Listens to toggled, not clicked, so a change made by setSendToggle sends too. Switching off
    // sends just as switching on does.
    connect(chksend, &QPushButton::toggled, this, [this] {
        if (!m_closed)
            m_acknowledgments->send();
    });

    // Program writes to the subject and message fields block the widgets'
    // signals and run the interpreter themselves; these catch the operator.
    connect(Text2, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_commandSource.setPanelText(commands::Field::Subject, text);
        interpret();
    });
    connect(Text4, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = Text4->toPlainText();
        // The widget can signal a change though its text is the same, for instance after a change
        // of format. Without this test the same message would be interpreted again.
        if (text == m_messageText)
            return;
        m_messageText = text;
        m_commandSource.setPanelText(commands::Field::Message, text);
        interpret();
    });

    connect(Timer1, &QTimer::timeout, this, [this] {
        if (!m_closed)
            m_reader->poll();
    });
    connect(Timer2, &QTimer::timeout, this, [this] {
        if (!m_closed)
            m_reader->clearMessage();
    });

    connect(m_parts.link, &switching::SerialLink::problemChanged, this,
            [this](const QString &problem) {
                for (QPushButton *check : {Check1, Check2, Check3, Check4})
                    check->setToolTip(problem);
            });
}

void Port::load()
{
    // The timers start last, so the first poll comes a full interval after the start-up read: 5000
    // ms with the default timings.
    m_devices->reset();
    m_parts.pause(m_timings.startupPauseMs);
    m_reader->startupRead();
    m_parts.link->open();
    Timer1->start();
    Timer2->start();
    qCInfo(lcApp) << "started";
}

void Port::sendStatus()
{
    if (!m_closed)
        m_interpreter.statusSequence();
}

void Port::closeEvent(QCloseEvent *event)
{
    // The base class decides first. If the event is not accepted the window stays open, and timers
    // and commands must go on.
    QWidget::closeEvent(event);
    if (!event->isAccepted())
        return;
    // The close box and the close button both end here. No sign-off: the
    // close button has signed off already, the close box leaves the session
    // to the end of the program.
    m_closed = true;
    Timer1->stop();
    Timer2->stop();
    qCInfo(lcApp) << "closed";
}

void Port::interpret()
{
    if (!m_closed)
        m_interpreter.interpret();
}

void Port::exitClicked()
{
    // exec() runs its own event loop, so the timers go on polling and clearing while the question
    // is open. Escape counts as Cancel.
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Dovrask"),
                    QStringLiteral("Do you want to Exit"), QMessageBox::Ok | QMessageBox::Cancel,
                    this);
    if (box.exec() == QMessageBox::Ok)
        m_parts.endProgram();
}

void Port::aboutClicked()
{
    if (!m_about)
        m_about = new FrmAbout;
    m_about->show();
}

void Port::setSubjectText(const QString &text, bool fromMail)
{
    const bool changed = Text2->text() != text;
    if (changed) {
        // Unblocked, setText would run the textChanged handler, which would record text from a
        // mail as typed at the panel.
        const QSignalBlocker blocker(Text2);
        Text2->setText(text);
    }
    // Told even when unchanged: the same text may now come from someone else.
    if (fromMail)
        m_commandSource.setMailText(commands::Field::Subject, Text2->text());
    else
        m_commandSource.setPanelText(commands::Field::Subject, Text2->text());
    // Runs after the source is recorded, so the interpreter sees the new text with its writer. If
    // a mail repeats the subject already shown, only the source changes and no command runs again.
    if (changed)
        interpret();
}

void Port::setMessageText(const QString &text, bool fromMail)
{
    // Compares with m_messageText, not the widget: a message with CR LF line ends reads back with
    // LF alone and would look changed at each write.
    const bool changed = m_messageText != text;
    if (changed) {
        m_messageText = text;
        const QSignalBlocker blocker(Text4);
        Text4->setPlainText(text);
    }
    if (fromMail)
        m_commandSource.setMailText(commands::Field::Message, text);
    else
        m_commandSource.setPanelText(commands::Field::Message, text);
    if (changed)
        interpret();
}

void Port::setDevice(int device, bool on)
{
    m_devices->setDevice(device, on);
}

void Port::setSendToggle(bool on)
{
    // Setting the state the button already has emits no signal, so it sends no acknowledgment.
    chksend->setChecked(on);
}

void Port::pause(int ms)
{
    m_parts.pause(ms);
}

void Port::beginMessage(const QString &senderAddress, const QString &authenticationResults,
                        mail::Showing showing)
{
    m_commandSource.beginMessage(senderAddress, authenticationResults);
    m_firstShowing = showing == mail::Showing::First;
}

void Port::showMailField(mail::MailField field, const QString &text)
{
    // The fields hold, compare and command on what they show.
    switch (field) {
    case mail::MailField::Recipient:
        Text1->setText(shownFieldText(text, kShownLineLimit));
        break;
    case mail::MailField::Subject:
        setSubjectText(shownFieldText(text, kShownLineLimit), true);
        break;
    case mail::MailField::Sender:
        Text3->setText(shownFieldText(text, kShownLineLimit));
        break;
    case mail::MailField::Message:
        setMessageText(shownFieldText(text, kShownTextLimit), true);
        break;
    }
}

void Port::endMessage()
{
    // A new mail is a new command even when its text is what the fields
    // already hold: the switches may have been moved since, by hand or by
    // a script. It runs once more as it is first shown, on the whole
    // message (a run at an earlier field saw the last message's later
    // fields); after a run at the last field this one finds the same and
    // changes nothing, as status empties the fields. A message shown again
    // runs only what its fields' changes run.
    if (std::exchange(m_firstShowing, false))
        interpret();
}

void Port::setCloseEnabled(bool enabled)
{
    Command5->setEnabled(enabled);
}

void Port::closeWindow()
{
    close();
}

QString Port::statusText() const
{
    return Text5->text();
}

void Port::setStatusText(const QString &text)
{
    Text5->setText(text);
}

QString Port::deviceCaption(int device) const
{
    return m_devices->caption(device);
}

} // namespace app
