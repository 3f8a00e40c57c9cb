// The inbox walk, the command interpreter and the acknowledgments, driven
// through the window's own fields and timers against an in-memory inbox.

#include "app/port.h"
#include "util/fakes.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

using namespace app;
using testutil::FakeMailFacility;
using testutil::FakeMessage;
using testutil::RecordingLink;

namespace {

// The default sender of every test message and the default acknowledgment recipient, so a message
// acts unless a test names another sender.
const QString kOperator = QStringLiteral("boss@example.org");
// Compared character for character with the mailed body, so the leading space and the spelling are
// part of what is expected.
const QString kStatusBody = QStringLiteral(
    " command implemented successfuly: Device1 Off : Device2 Off : Device3 Off : Device4 Off");

FakeMessage message(const QString &subject, const QString &body = QString(),
                    const QString &from = kOperator)
{
    // The fake takes the sender before the body, the reverse of this helper's parameters. The
    // first value is what the window shows in Text1.
    return {QStringLiteral("panel@example.org"), subject, from, body, {}};
}

// One window wired to fakes, already started: the constructor runs load(), which shows the first
// message and carries out its command. A check made right after construction therefore sees the
// effects of start-up alone, before any tick.
struct Panel {
    // Without a value, allowed means that no sender list is set, and the recipient is then the one
    // sender obeyed. That differs from a list that is set and leaves the recipient out;
    // senders_data() has a row for each.
    explicit Panel(QList<FakeMessage> inbox, std::optional<QString> allowed = std::nullopt,
                   QString recipient = kOperator, mail::StartAt startAt = mail::StartAt::First, bool online = true)
    {
        // The inbox and the connection state have to be in place before load() below, because
        // start-up already reads the inbox.
        mail.inbox = std::move(inbox);
        mail.connected = online;
        PortParts parts;
        parts.link = &link;
        parts.mail = &mail;
        parts.acknowledgmentRecipient = recipient;
        parts.senders = commands::SenderPolicy(allowed, recipient);
        parts.startAt = startAt;
        // Notes the length of each pause instead of waiting, so the tests run quickly and can
        // count the pauses. The lambda holds this, so a Panel has to stay where it was built.
        parts.pause = [this](int ms) { pauses << ms; };
        // Left empty so that the window calling it does not end the test run.
        parts.endProgram = [] {};
        port = std::make_unique<Port>(std::move(parts));
        port->load();
        // Ticks are driven by hand.
        port->Timer1->stop();
        port->Timer2->stop();
    }
    // Emits the timer's own timeout signal by name, which works while the timer is stopped. The
    // call is made directly in this thread, so the effects of a tick can be checked as soon as
    // poll() returns.
    void poll(int times = 1)
    {
        for (int i = 0; i < times; ++i)
            QMetaObject::invokeMethod(port->Timer1, "timeout");
    }
    // Fires the other timer once: it empties the message field and leaves the subject standing,
    // which noSessionReportsAndClears() relies on.
    void clear() { QMetaObject::invokeMethod(port->Timer2, "timeout"); }
    QString subjectField() const { return port->Text2->text(); }
    QString messageField() const { return port->Text4->toPlainText(); }

    // The link and the inbox are declared before port because it holds bare pointers to them.
    // Members are destroyed in reverse order, so the window goes first.
    RecordingLink link;
    FakeMailFacility mail;
    QList<int> pauses;
    std::unique_ptr<Port> port;
};

} // namespace

class tst_MailCommands : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void walk_data();
    void walk();
    void deletedMessagesPullTheCounterBack();
    void emptyInboxDisablesCloseForTheRun();
    void noSessionReportsAndClears();
    void startAt_data();
    void startAt();
    void closeSignsOffAndCloses();
    void closedWindowCarriesOutNothing_data();
    void closedWindowCarriesOutNothing();
    void commands_data();
    void commands();
    void sameCommandInTheNextMail();
    void statusSendsTwoAcknowledgments_data();
    void statusSendsTwoAcknowledgments();
    void sendToggleMailsStatusLine();
    void acknowledgmentWithoutRecipientSendsNothing();
    void senders_data();
    void senders();
    void strangersTextDoesNotActAtTheClear();
    void operatorTypingActs();
};

// The counter is the number of messages walked so far, so after a tick that shows something it is
// one ahead of the index shown: after tick 2 it is 2 and the field holds m1.
void tst_MailCommands::walk_data()
{
    QTest::addColumn<int>("ticks");
    QTest::addColumn<QString>("shownSubject");
    QTest::addColumn<int>("counter");
    // Start-up shows message 0 without counting it; the first tick shows it again.
    QTest::newRow("start-up") << 0 << "m0" << 0;
    QTest::newRow("tick 1") << 1 << "m0" << 1;
    QTest::newRow("tick 2") << 2 << "m1" << 2;
    QTest::newRow("tick 3") << 3 << "m2" << 3;
    // Ticks 4 and 5 find no fourth message, so both the counter and the fields stay as tick 3 left
    // them.
    QTest::newRow("caught up") << 5 << "m2" << 3;
}

void tst_MailCommands::walk()
{
    QFETCH(int, ticks);
    QFETCH(QString, shownSubject);
    QFETCH(int, counter);
    // The first two messages come from senders who may not command. They are shown like the third,
    // since the sender decides only whether a text acts.
    Panel panel({message("m0", "b0", "a@x.org"), message("m1", "b1", "b@x.org"), message("m2", "b2")});
    panel.poll(ticks);
    QCOMPARE(panel.subjectField(), shownSubject);
    QCOMPARE(panel.port->Text1->text(), QStringLiteral("panel@example.org"));
    // Turns the expected subject into the body of the same message, such as m1 into b1, so subject
    // and body are known to come from one message.
    QCOMPARE(panel.messageField(), QString(shownSubject).replace('m', 'b'));
    QCOMPARE(panel.port->messageCounter(), counter);
    QVERIFY(panel.port->Command5->isEnabled());
}

void tst_MailCommands::deletedMessagesPullTheCounterBack()
{
    Panel panel({message("m0"), message("m1"), message("m2")});
    panel.poll(3);
    // Two messages remain while the counter stands at 3. The next tick lowers it to 2. If it
    // stayed at 3, the inbox growing back to three messages would look fully walked and m3 would
    // be skipped.
    panel.mail.inbox.removeFirst();
    panel.poll();
    QCOMPARE(panel.port->messageCounter(), 2);
    QCOMPARE(panel.subjectField(), QStringLiteral("m2")); // nothing shown
    panel.mail.inbox.append(message("m3"));
    panel.poll();
    QCOMPARE(panel.port->messageCounter(), 3);
    QCOMPARE(panel.subjectField(), QStringLiteral("m3"));
}

void tst_MailCommands::emptyInboxDisablesCloseForTheRun()
{
    Panel panel({});
    // An inbox found empty at start-up disables the button, and mail arriving later does not
    // enable it again, although that mail is shown and its command carried out.
    QVERIFY(!panel.port->Command5->isEnabled());
    QVERIFY(panel.subjectField().isEmpty());
    panel.mail.inbox.append(message("device1 on"));
    panel.poll();
    QCOMPARE(panel.link.written, QByteArray("a"));
    QVERIFY(!panel.port->Command5->isEnabled());
}

void tst_MailCommands::noSessionReportsAndClears()
{
    Panel panel({message("m0", "body")});
    // The session is lost after start-up has shown m0 but before any tick has counted it, so the
    // counter is still 0.
    panel.mail.session = 0;
    panel.poll(2);
    QCOMPARE(panel.port->messageCounter(), 0);
    // Each failed tick appends one line to the field. The first follows the body directly, with no
    // line break between them.
    QCOMPARE(panel.messageField(), QStringLiteral("body" "net connection not available\n"
                                                  "net connection not available\n"));
    panel.clear();
    QVERIFY(panel.messageField().isEmpty());
    QCOMPARE(panel.subjectField(), QStringLiteral("m0"));
    // Back again: the walk goes on where it was.
    panel.mail.session = 2;
    panel.poll();
    QCOMPARE(panel.port->messageCounter(), 1);
}

void tst_MailCommands::startAt_data()
{
    QTest::addColumn<bool>("startAtNew");
    QTest::addColumn<bool>("online"); // the store answers at start-up
    QTest::addColumn<QByteArray>("written");
    // The code a leaves at start-up. The first tick shows that message again without a second a,
    // then b follows, and c comes with the mail that arrives later.
    QTest::newRow("first: the old commands are carried out") << false << true << QByteArray("abc");
    QTest::newRow("new: only what arrives later") << true << true << QByteArray("c");
    // The messages present are those of the first time the inbox is seen.
    QTest::newRow("new, the store down at start-up") << true << false << QByteArray("c");
}

void tst_MailCommands::startAt()
{
    QFETCH(bool, startAtNew);
    QFETCH(bool, online);
    QFETCH(QByteArray, written);
    Panel panel({message("device1 on"), message("device2 on")}, std::nullopt, kOperator,
                startAtNew ? mail::StartAt::New : mail::StartAt::First, online);
    // In the row with the store down these ticks find no inbox. In the others they are more than
    // enough to walk both messages.
    panel.poll(3);
    panel.mail.session = 1; // back, if it was away
    // Has to come before the new mail arrives: in the row that was down, these ticks are the first
    // to see the inbox, and they settle that the two messages in it are old.
    panel.poll(3);
    panel.mail.inbox.append(message("device3 on"));
    panel.poll(2);
    QCOMPARE(panel.link.written, written);
    // The same in every row, because messages skipped as old count as walked too.
    QCOMPARE(panel.port->messageCounter(), 3);
    QCOMPARE(panel.subjectField(), QStringLiteral("device3 on"));
}

void tst_MailCommands::closeSignsOffAndCloses()
{
    // The inbox must not be empty here, since that would disable Command5 and click() does nothing
    // on a disabled button.
    Panel panel({message("m0")});
    panel.port->show();
    panel.port->Command5->click();
    QVERIFY(panel.mail.calls.contains(QStringLiteral("signOff")));
    QVERIFY(!panel.port->isVisible());
}

void tst_MailCommands::closedWindowCarriesOutNothing_data()
{
    QTest::addColumn<bool>("closeBox"); // else the close button
    QTest::addColumn<bool>("signsOff");
    // Closing by the window frame leaves the mail session open; the button signs off first. In
    // both cases nothing may be carried out afterwards.
    QTest::newRow("close box") << true << false;
    QTest::newRow("close button") << false << true;
}

void tst_MailCommands::closedWindowCarriesOutNothing()
{
    QFETCH(bool, closeBox);
    QFETCH(bool, signsOff);
    Panel panel({message("hello", "text")});
    panel.port->show();
    // The About window is a second top-level window. It keeps the event loop running after the
    // main window closes, and that is when a timer left running could still do harm.
    panel.port->Command4->click();
    const QPointer<FrmAbout> about = panel.port->about();
    QVERIFY(about && about->isVisible());
    // The timers run on their own here, with short periods.
    panel.port->Timer1->start(10);
    panel.port->Timer2->start(25);
    // With one message in the inbox the counter settles at 1, so this shows that the timers really
    // run before the window is closed.
    QTRY_COMPARE(panel.port->messageCounter(), 1);
    int fetches = 0;

    // Closed inside the event loop, as the program runs; a command arrives afterwards.
    QTimer::singleShot(0, qApp, [&] {
        // A marker for the clear timer: if it fired once more after the close, this text would be
        // gone by the final check.
        panel.port->Text4->setPlainText(QStringLiteral("typed"));
        if (closeBox)
            QVERIFY(panel.port->windowHandle()->close());
        else
            panel.port->Command5->click();
        // Carries a switching command in the subject and a status request in the body, so carrying
        // it out would leave a trace in the link or in the sent mail.
        panel.mail.inbox.append(message("device1 on", "status"));
        // Taken after the close, so the comparison at the end covers every later look into the
        // inbox, not just commands.
        fetches = panel.mail.fetches;
        QVERIFY(!panel.port->isVisible());
        QVERIFY(!panel.port->Timer1->isActive());
        QVERIFY(!panel.port->Timer2->isActive());
    });
    // Twenty poll periods later the program still runs for the About window.
    bool runningAfterClose = false;
    QTimer::singleShot(200, qApp, [&] {
        runningAfterClose = true;
        about->close();
    });
    // Ends a loop that would otherwise hang. It exits with 1, so the comparison with 0 below fails
    // instead of the test standing still.
    QTimer watchdog;
    watchdog.callOnTimeout(qApp, [] { QCoreApplication::exit(1); });
    watchdog.start(10000);
    QCOMPARE(QApplication::exec(), 0);
    // Shows that the loop outlived the main window by the full 200 ms. Had it ended at the close,
    // the checks below would prove nothing about the timers.
    QVERIFY(runningAfterClose);

    // A tick or clear falling due anyway does nothing either.
    panel.poll();
    panel.clear();
    QVERIFY(panel.link.written.isEmpty());
    QVERIFY(panel.mail.sent.isEmpty());
    QCOMPARE(panel.mail.fetches, fetches);
    QCOMPARE(panel.port->messageCounter(), 1);
    QCOMPARE(panel.messageField(), QStringLiteral("typed"));
    QCOMPARE(panel.mail.calls.contains(QStringLiteral("signOff")), signsOff);
    QCOMPARE(panel.mail.session, signsOff ? 0 : 1);
}

// Switching on devices 1 to 4 writes a to d. Each row covers start-up, which shows the message,
// and the first tick, which shows it again, so a single letter means that the repeat wrote
// nothing.
void tst_MailCommands::commands_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("codes");
    QTest::addColumn<QStringList>("logged"); // the lines of dovrask.commands
    QTest::newRow("subject") << "device1 on" << "" << QByteArray("a")
                             << QStringList{"command \"device1 on\" from the subject"};
    QTest::newRow("body") << "hello" << "device3 on" << QByteArray("c")
                          << QStringList{"command \"device3 on\" from the message"};
    // The subject is shown while the body field is still empty; then row 1 wins.
    QTest::newRow("subject first") << "device2 on" << "device1 on" << QByteArray("ba")
                                   << QStringList{"command \"device2 on\" from the subject",
                                                  "command \"device1 on\" from the message"};
    // The body's arrival runs the interpreter again, on the subject's command.
    QTest::newRow("subject, a body of text") << "device1 on" << "sent from my phone" << QByteArray("a")
                                             << QStringList{"command \"device1 on\" from the subject"};
    // Both fields carry it: it is carried out, and logged, once.
    QTest::newRow("subject and body") << "device2 on" << "device2 on" << QByteArray("b")
                                      << QStringList{"command \"device2 on\" from the subject"};
    // Its sequence clears the fields, so the tick's showing carries it out again.
    QTest::newRow("status") << "status" << "" << QByteArray()
                            << QStringList{"command \"status\" from the subject", "command \"status\" from the subject"};
    // The command is recognised and logged, but the switch is already off, so no code is written.
    QTest::newRow("off when off") << "device4 off" << "" << QByteArray()
                                  << QStringList{"command \"device4 off\" from the subject"};
    // From here on nothing is even logged: the whole text has to equal a command exactly,
    // including case, blanks and line ends.
    QTest::newRow("capitalised") << "Device1 on" << "" << QByteArray() << QStringList();
    QTest::newRow("trailing space") << "device1 on " << "" << QByteArray() << QStringList();
    QTest::newRow("trailing newline") << "" << "device1 on\r\n" << QByteArray() << QStringList();
    QTest::newRow("inside text") << "please device1 on" << "" << QByteArray() << QStringList();
}

namespace {

// Global because Qt takes a plain function as message handler, which cannot carry a list of its
// own. Each test that uses it clears it first.
QStringList g_commandLog;

// Keeps the texts of one logging category and drops everything else for as long as it is
// installed. The category may be null, hence the check before the comparison.
void catchCommandLog(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    if (context.category && QLatin1String(context.category) == QLatin1String("dovrask.commands"))
        g_commandLog << text;
}

} // namespace

void tst_MailCommands::commands()
{
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QByteArray, codes);
    g_commandLog.clear();
    const QtMessageHandler previous = qInstallMessageHandler(catchCommandLog);
    {
        // The inner block ends the window's life while the log is still being caught, so anything
        // it logged on the way out would be compared too.
        Panel panel({message(subject, body)});
        // Start-up and the first tick show the same message: the code leaves once.
        panel.poll();
        QCOMPARE(panel.link.written, codes);
        if (subject != QLatin1String("status")) // which ends with the fields cleared
            QCOMPARE(panel.subjectField(), subject);
        panel.poll(); // nothing new: the same message stays
    }
    qInstallMessageHandler(previous);
    QTEST(g_commandLog, "logged");
}

// Another mail with the same command commands again, and is logged again.
void tst_MailCommands::sameCommandInTheNextMail()
{
    g_commandLog.clear();
    const QtMessageHandler previous = qInstallMessageHandler(catchCommandLog);
    {
        Panel panel({message("device1 on", "first"), message("device1 on", "second")});
        // The first tick shows the first mail again and logs nothing; the second tick brings the
        // second mail. With start-up that makes two log lines, although the subject text is the
        // same and device 1 is already on.
        panel.poll(2);
        QCOMPARE(panel.messageField(), QStringLiteral("second"));
    }
    qInstallMessageHandler(previous);
    QCOMPARE(g_commandLog, QStringList(2, QStringLiteral("command \"device1 on\" from the subject")));
}

void tst_MailCommands::statusSendsTwoAcknowledgments_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("acknowledgments");
    QTest::addColumn<QString>("bodyAfter");
    // The reader writes the body after the subject's status sequence has run.
    QTest::newRow("subject") << "status" << "anything" << 2 << "anything";
    QTest::newRow("body") << "hello" << "status" << 2 << "";
    // The subject runs the sequence, which clears the fields; then the body arrives and runs it
    // again. That makes two mails each time, four in all, and the body is cleared by the second
    // run.
    QTest::newRow("both: run twice") << "status" << "status" << 4 << "";
    QTest::newRow("empty body") << "status" << "" << 2 << "";
}

void tst_MailCommands::statusSendsTwoAcknowledgments()
{
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(int, acknowledgments);
    QFETCH(QString, bodyAfter);
    Panel panel({message(subject, body)});
    // Counted before any tick, so these mails come from start-up alone.
    QCOMPARE(panel.mail.sent.size(), acknowledgments);
    for (const auto &sent : panel.mail.sent) {
        QCOMPARE(sent.to, kOperator);
        QCOMPARE(sent.subject, QStringLiteral("aknowledgment message"));
        QCOMPARE(sent.body, kStatusBody);
    }
    QVERIFY(panel.subjectField().isEmpty());
    QCOMPARE(panel.messageField(), bodyAfter);
    // Each toggle of this box mails one acknowledgment, as sendToggleMailsStatusLine() shows, so
    // two mails fit with a box that ends up unchecked again.
    QVERIFY(!panel.port->chksend->isChecked());
    // Text5 shows the mailed text without its opening words, so it starts at the first colon.
    QCOMPARE(panel.port->Text5->text(), kStatusBody.mid(QStringLiteral(" command implemented successfuly").size()));
    // pause 1000 at start, 200 after each send, 2 in each status sequence run
    QCOMPARE(panel.pauses.count(200), acknowledgments);
    QVERIFY(panel.pauses.contains(2));
    // The first tick shows the same message again: carried out again.
    panel.poll();
    // For the row with status in both fields this is 4 at start-up and 4 more at the tick, 8 in
    // all.
    QCOMPARE(panel.mail.sent.size(), 2 * acknowledgments);
}

void tst_MailCommands::sendToggleMailsStatusLine()
{
    Panel panel({});
    QCOMPARE(panel.port->Text5->text(), QStringLiteral("status"));
    panel.port->Check1->click();
    // Unchecking the box mails as well as checking it, so two clicks give two mails with the same
    // text.
    panel.port->chksend->click();
    panel.port->chksend->click();
    QCOMPARE(panel.mail.sent.size(), 2);
    QCOMPARE(panel.mail.sent[0].body, panel.mail.sent[1].body);
    QCOMPARE(panel.mail.sent[0].body, QStringLiteral(" command implemented successfuly: Device1 On : Device2 Off : "
                                                     "Device3 Off : Device4 Off"));
}

void tst_MailCommands::acknowledgmentWithoutRecipientSendsNothing()
{
    Panel panel({}, std::nullopt, QString());
    // Has to be set up before the click. The test also fails if this warning never comes.
    QTest::ignoreMessage(QtWarningMsg, "acknowledgment not mailed: set acknowledgment/recipient");
    panel.port->chksend->click();
    QVERIFY(panel.mail.sent.isEmpty());
    // The status line is still put together and shown; only the mailing is left out.
    QVERIFY(panel.port->Text5->text().startsWith(QStringLiteral(": Device1 Off")));
}

void tst_MailCommands::senders_data()
{
    // A marker is needed because an empty string would be a list that is set but names no one,
    // which is not the same as no list.
    QTest::addColumn<QString>("allowed"); // "<unset>" for no setting
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("acts");
    // Addresses are compared without regard to case.
    QTest::newRow("operator by default") << "<unset>" << kOperator << "Boss@Example.org" << true;
    QTest::newRow("stranger by default") << "<unset>" << kOperator << "eve@example.net" << false;
    QTest::newRow("listed") << "a@x.org, eve@example.net" << kOperator << "eve@example.net" << true;
    // Once a list is set, the recipient has no rights of its own and must be listed to be obeyed.
    QTest::newRow("list replaces operator") << "a@x.org" << kOperator << kOperator << false;
    QTest::newRow("anyone") << "*" << kOperator << "eve@example.net" << true;
    QTest::newRow("no one configured") << "<unset>" << "" << "boss@example.org" << false;
    QTest::newRow("empty sender") << "a@x.org" << kOperator << "" << false;
}

void tst_MailCommands::senders()
{
    QFETCH(QString, allowed);
    QFETCH(QString, recipient);
    QFETCH(QString, from);
    QFETCH(bool, acts);
    const std::optional<QString> list = allowed == QLatin1String("<unset>") ? std::nullopt : std::optional(allowed);
    Panel panel({message("device2 on", "device3 on", from)}, list, recipient);
    // Start-up alone is enough. The subject is shown first and gives b; when the body arrives, the
    // subject's row for device 2 still comes before the body's row for device 3, so no c follows.
    QCOMPARE(panel.link.written, acts ? QByteArray("b") : QByteArray());
    // Shown all the same.
    QCOMPARE(panel.subjectField(), QStringLiteral("device2 on"));
    QCOMPARE(panel.port->Text3->text(), from);
}

void tst_MailCommands::strangersTextDoesNotActAtTheClear()
{
    Panel panel({message("device1 on", "text", "eve@example.net"), message("device2 on", "text")});
    // Emptying the message field runs the interpreter again while the stranger's subject is still
    // shown. The text must not pass for the operator's at that moment.
    panel.clear();
    QVERIFY(panel.link.written.isEmpty());
    // The operator's command acts, and again at the clear after a hand switch.
    panel.poll(2);
    QCOMPARE(panel.link.written, QByteArray("b"));
    // Switching device 2 off by hand writes 2. The clear then finds the operator's subject still
    // in place and switches the device on again, which gives b2b.
    panel.port->Check2->click();
    panel.clear();
    QCOMPARE(panel.link.written, QByteArray("b2b"));
}

void tst_MailCommands::operatorTypingActs()
{
    Panel panel({message("hello", "text", "eve@example.net")});
    // Emptied first so that the keys typed next do not end up behind hello.
    panel.port->Text2->clear();
    // The interpreter sees the text grow key by key. No beginning such as "device4 o" is a
    // command, so one code leaves, at the last key.
    QTest::keyClicks(panel.port->Text2, QStringLiteral("device4 on"));
    QCOMPARE(panel.link.written, QByteArray("d"));
    panel.port->Text4->setPlainText(QStringLiteral("device4 off"));
    // The subject still commands device 4 on: row 4 comes before row 8.
    QCOMPARE(panel.link.written, QByteArray("d"));
    panel.port->Text2->setText(QStringLiteral("x"));
    QCOMPARE(panel.link.written, QByteArray("d4"));
    // Both fields command: the first row of the table wins.
    panel.port->Text4->setPlainText(QStringLiteral("device1 on"));
    panel.port->Text2->setText(QStringLiteral("device2 on"));
    QCOMPARE(panel.link.written, QByteArray("d4a"));
}

QTEST_MAIN(tst_MailCommands)
#include "tst_mailcommands.moc"
