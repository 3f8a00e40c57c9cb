// Faults a panel meets in months of unattended running: servers that die
// or stall, a serial port that vanishes, a process killed while sending,
// and hostile mail. Each test checks that nothing was lost or done twice.

#include "app/panelservice.h"
#include "app/port.h"
#include "mail/mailclient.h"
#include "mail/message/messagefields.h"
#include "switching/serialportlink.h"
#include "util/fakes.h"
#include "util/maillog.h"
#include "util/panel.h"
#include "util/proxy.h"
#include "util/pty.h"
#include "util/quickmailsettings.h"
#include "util/servers.h"
#include "util/stallmeter.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <signal.h>
#include <unistd.h>

using namespace testutil;

namespace {

// Runs the panel, or its mail client alone, against local servers and disturbs it at a moment
// chosen by waiting for a known result. Two tests send command mail in the order of kCycle and
// compare the codes from the serial link as one string, so a loss or a wrong order shows as a
// mismatch. Acknowledgments carry a number in the body for the same purpose. The program has two
// roles: main() either runs the tests or, when one of them starts it with a special argument,
// becomes the child process that dies with mail in its outbox.
const QString kOperator = kOperatorAddress;
// Shown once each in order, these write one code each; a skipped message
// breaks the sequence.
const QStringList kCycle{"device1 on", "device2 on", "device1 off", "device2 off"};
// Pairs with kCycle by position: "device1 on" writes a, "device2 on" b, "device1 off" 1 and
// "device2 off" 2. Both must be changed together.
const QByteArray kCycleCodes("ab12");

// The random Message-ID keeps mails with the same subject distinct. The later arg() calls fill the
// lowest marker still in the text, so neither the subject nor the sender may contain a marker such
// as %1.
QByteArray mailFrom(const QString &subject, const QString &from = kOperator)
{
    return QStringLiteral("From: %1\r\nTo: panel@example.org\r\nSubject: %2\r\nMessage-ID: <%3@test>\r\n\r\nx\r\n")
        .arg(from, subject)
        .arg(QRandomGenerator::global()->generate64())
        .toUtf8();
}

// The codes expected once that many mails of the cycle are carried out: 6 gives "ab12ab", 0 gives
// nothing.
QByteArray cycleCodes(int messages)
{
    QByteArray codes;
    for (int i = 0; i < messages; ++i)
        codes += kCycleCodes[i % 4];
    return codes;
}

mail::MailSettings quickSettings(const ServerRoot &root)
{
    mail::MailSettings settings = quickMailSettings(root.filePath(QStringLiteral("outbox")));
    settings.caFile = root.certificate();
    settings.passwordCommand = QStringLiteral("echo '%1'").arg(Dovecot::kPassword);
    return settings;
}

// The URL names the user but holds no password; that comes from passwordCommand.
QString imapStore(int port)
{
    return QStringLiteral("imap://%1@127.0.0.1:%2").arg(Dovecot::kUser).arg(port);
}

// The number in the body is what later shows order, loss and repeats. QVERIFY returns from this
// helper alone: if the recipient does not resolve, nothing is sent and the caller carries on with
// its next step.
void sendAcknowledgment(mail::MailClient &client, int n)
{
    client.compose();
    client.setRecipientAddress(kOperator);
    client.setSubject(QStringLiteral("aknowledgment message"));
    client.setBody(QStringLiteral("ack %1").arg(n));
    QVERIFY(client.resolveRecipient());
    client.send();
}

// Keeps the order of the messages given. Trimming drops the line end after the body, so the result
// compares equal to a plain "ack 1".
QStringList bodiesOf(const QList<QByteArray> &messages)
{
    QStringList bodies;
    for (const QByteArray &raw : messages)
        bodies << mail::readMessageFields(raw.toStdString()).body.trimmed();
    return bodies;
}

// The panel with a serial link of the test's choice and short timings.
struct Panel : RealPanel {
    // The link is passed on by reference, so the tests declare it before the panel and it is
    // destroyed after it.
    Panel(switching::SerialLink &link, mail::MailSettings settings, int pollMs = 200)
        : RealPanel(link, std::move(settings), app::PortTimings{0, pollMs, 45000})
    {
    }
};

int sendAcknowledgmentsAndDie(const QStringList &arguments)
{
    // Child: arguments are outbox, transport, count, then "exit" or "wait".
    mail::MailSettings settings;
    settings.address = QStringLiteral("panel@example.org");
    settings.outboxDirectory = arguments[0];
    settings.transport = arguments[1];
    settings.store = QStringLiteral("maildir://") + arguments[0] + QStringLiteral("/unused-inbox");
    settings.passwordCommand = QStringLiteral("echo '%1'").arg(SmtpServer::kPassword);
    // Never deleted, so no destructor gets a chance to tidy up or finish sending before the
    // process ends.
    auto *client = new mail::MailClient(settings);
    for (int n = 1; n <= arguments[2].toInt(); ++n)
        sendAcknowledgment(*client, n);
    // Only "exit" is compared; the "kill" that the test passes falls through to the sleep.
    if (arguments[3] == QLatin1String("exit")) {
        client->stop(); // as EXIT does: at once
        ::_exit(0);
    }
    // Longer than the 10 seconds the parent waits for a first delivery, so the child is still
    // there to be killed.
    QThread::sleep(60); // killed meanwhile
    return 1;
}

} // namespace

class tst_Faults : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void imapServerRestartsMidWalk();
    void smtpServerDownThenBack();
    void acknowledgmentsSurviveExitAndKill_data();
    void acknowledgmentsSurviveExitAndKill();
    void serialPortVanishesWhileCommandsArrive();
    void localStoreThatCannotBeRead_data();
    void localStoreThatCannotBeRead();
    void stallingServerKeepsWindowResponsive();
    void badMailCorpus_data();
    void badMailCorpus();
};

void tst_Faults::imapServerRestartsMidWalk()
{
    ServerRoot root;
    Dovecot dovecot(root);
    QVERIFY(dovecot.start());
    const int messages = 12;
    for (int i = 0; i < messages; ++i)
        deliverToMaildir(dovecot.maildir(), mailFrom(kCycle[i % 4]), Dovecot::mailOwner());
    Pty pty;
    switching::SerialPortLink link(pty.slavePath());
    mail::MailSettings settings = quickSettings(root);
    settings.store = imapStore(dovecot.imapPort());
    settings.transport = QStringLiteral("smtp://127.0.0.1:%1").arg(freePort());
    Panel panel(link, settings);
    panel.port->load();

    QByteArray codes = pty.read(4, 10000);
    QCOMPARE(codes, cycleCodes(4));
    dovecot.stop();
    QTRY_VERIFY_WITH_TIMEOUT(panel.port->Text4->toPlainText().contains(QStringLiteral("net connection not available")),
                             10000);
    const qint32 counterWhileDown = panel.port->messageCounter();
    QTest::qWait(600);
    QCOMPARE(panel.port->messageCounter(), counterWhileDown);

    QVERIFY(dovecot.start());
    codes += pty.read(messages - 4, 20000);
    QCOMPARE(codes, cycleCodes(messages));
    QTRY_COMPARE_WITH_TIMEOUT(panel.port->messageCounter(), messages, 5000);
    QVERIFY(pty.read(1, 500).isEmpty());
}

void tst_Faults::smtpServerDownThenBack()
{
    ServerRoot root;
    SmtpServer smtp(root, SmtpServer::Mode::Plain);
    mail::MailSettings settings = quickSettings(root);
    settings.store = QStringLiteral("maildir://") + root.filePath(QStringLiteral("Maildir"));
    settings.transport = QStringLiteral("smtp://127.0.0.1:%1").arg(smtp.port());
    mail::MailClient client(settings);
    for (int n = 1; n <= 4; ++n)
        sendAcknowledgment(client, n);
    // The server object exists and has a port but is not started yet, so the outbox must still
    // hold mail after 800 ms, twice the longest retry pause.
    QVERIFY(!client.waitForOutboxEmpty(800));
    QVERIFY(smtp.start());
    QVERIFY(client.waitForOutboxEmpty(15000));
    // Comparing whole lists checks order, loss and repeats at once.
    QCOMPARE(bodiesOf(waitForMaildirMessages(smtp.maildir(), 4)), QStringList({"ack 1", "ack 2", "ack 3", "ack 4"}));
}

void tst_Faults::acknowledgmentsSurviveExitAndKill_data()
{
    // The value steers both sides: the test branches on it and also hands it to the child as its
    // last argument.
    QTest::addColumn<QString>("ending");
    QTest::newRow("EXIT with the server down") << "exit";
    QTest::newRow("kill -9 while sending") << "kill";
}

void tst_Faults::acknowledgmentsSurviveExitAndKill()
{
    QFETCH(QString, ending);
    ServerRoot root;
    SmtpServer smtp(root, SmtpServer::Mode::Plain);
    const int count = 6;
    const QString outbox = root.filePath(QStringLiteral("outbox"));
    // Slow answers keep the child in the middle of sending when it is killed.
    Proxy proxy(smtp.port());
    proxy.setDelayMs(40);
    if (ending == QLatin1String("kill"))
        QVERIFY(smtp.start());
    // Both the child and the next run connect through the proxy. In the "exit" case nothing
    // listens behind it until the child has ended.
    const QString transport = QStringLiteral("smtp://127.0.0.1:%1").arg(proxy.port());

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // Starts this same program again. With the program name these five arguments make the six that
    // main() asks for.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--send-acknowledgments"), outbox, transport, QString::number(count), ending});
    QVERIFY(child.waitForStarted());
    if (ending == QLatin1String("kill")) {
        // Waiting for the first delivery puts the kill after at least one message; the check on
        // deliveredBefore below then proves that it came before the last.
        QTRY_VERIFY_WITH_TIMEOUT(!maildirMessages(smtp.maildir()).isEmpty(), 10000);
        ::kill(pid_t(child.processId()), SIGKILL);
    }
    QVERIFY(child.waitForFinished(10000));
    const int deliveredBefore = int(maildirMessages(smtp.maildir()).size());
    QVERIFY2(deliveredBefore < count, "the child finished before it could be stopped");
    // The sum may exceed the count, because a message can be delivered while its file is still in
    // the outbox: 2 delivered and 5 files left make 7 for 6 messages. Less than 6 would mean a
    // loss.
    QCOMPARE(int(QDir(outbox).entryList({QStringLiteral("*.eml")}, QDir::Files).size()) + deliveredBefore >= count,
             true);

    // The next run delivers what is left, oldest first.
    if (ending == QLatin1String("exit"))
        QVERIFY(smtp.start());
    mail::MailSettings settings = quickSettings(root);
    settings.store = QStringLiteral("maildir://") + root.filePath(QStringLiteral("Maildir"));
    settings.transport = transport;
    mail::MailClient next(settings);
    QVERIFY(next.waitForOutboxEmpty(20000));
    QStringList bodies = bodiesOf(maildirMessages(smtp.maildir()));
    // A message the server took just before the kill may come again, once.
    const int duplicates = int(bodies.size()) - int(QSet<QString>(bodies.begin(), bodies.end()).size());
    QVERIFY(duplicates <= 1);
    // Keeps the first copy of each body in its place, so the comparison below still checks the
    // order. With "ack 2" delivered twice, 7 bodies shrink to 6.
    bodies.removeDuplicates();
    QStringList expected;
    for (int n = 1; n <= count; ++n)
        expected << QStringLiteral("ack %1").arg(n);
    QCOMPARE(bodies, expected);
}

void tst_Faults::serialPortVanishesWhileCommandsArrive()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ttyRelay"));
    SocatPty board(path, dir.filePath(QStringLiteral("line")));
    QVERIFY(board.start());
    switching::SerialPortLink link(path, nullptr, 200);
    mail::MailSettings settings;
    settings.store = QStringLiteral("maildir://") + dir.filePath(QStringLiteral("Maildir"));
    // /bin/false always fails, so nothing checked here may depend on mail going out.
    settings.transport = QStringLiteral("sendmail:///bin/false");
    settings.outboxDirectory = dir.filePath(QStringLiteral("outbox"));
    Panel panel(link, settings, 100);
    panel.port->load();

    const QString inbox = dir.filePath(QStringLiteral("Maildir"));
    deliverToMaildir(inbox, mailFrom(QStringLiteral("device1 on")));
    QVERIFY(board.waitForOutput("a"));
    board.stop();
    deliverToMaildir(inbox, mailFrom(QStringLiteral("device2 on")));
    deliverToMaildir(inbox, mailFrom(QStringLiteral("device3 on")));
    deliverToMaildir(inbox, mailFrom(QStringLiteral("device2 off")));
    QTRY_COMPARE_WITH_TIMEOUT(panel.port->Check3->text(), QStringLiteral("Device3 On"), 10000);
    // The commands must be taken from the mail and shown while the board is away. Check2 is then
    // compared without waiting, which relies on the fourth mail having been shown by the time the
    // counter reads 4.
    QTRY_COMPARE_WITH_TIMEOUT(panel.port->messageCounter(), 4, 10000);
    QCOMPARE(panel.port->Check2->text(), QStringLiteral("Device2 Off"));
    // The operator sees that the board is gone.
    QTRY_VERIFY_WITH_TIMEOUT(panel.port->Check1->toolTip().contains(path), 5000);
    QVERIFY(board.start());
    // Device 2 was switched on and off while the board was away, and both b and 2 are expected:
    // the held codes are replayed in order, not reduced to the final state.
    QVERIFY(board.waitForOutput("abc2"));
    QTRY_VERIFY_WITH_TIMEOUT(panel.port->Check1->toolTip().isEmpty(), 5000);
}

void tst_Faults::localStoreThatCannotBeRead_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("the Maildir renamed") << "renamed";
    // An unmounted disk leaves its empty mount point behind.
    QTest::newRow("its disk unmounted") << "unmounted";
    // As root, as here, a directory of mode 000 is read all the same:
    // tst_maildirinbox has that row for other users.
    QTest::newRow("a file in the place of cur/") << "cur a file";
    QTest::newRow("an mbox with a directory in its place") << "mbox";
}

// The inbox Maildir (or mbox) goes away for a while, as a command arrives: told
// once (log, notification, the session bus's MailConnected and MailProblem,
// which --status shows), never made again meanwhile, and once it is back
// the command is carried out and the walk goes on, nothing twice.
void tst_Faults::localStoreThatCannotBeRead()
{
    QFETCH(QString, fault);
    const bool mbox = fault == QLatin1String("mbox");
    QTemporaryDir dir;
    const QString inbox = dir.filePath(mbox ? QStringLiteral("mbox") : QStringLiteral("Maildir"));
    const QString away = dir.filePath(QStringLiteral("away"));
    const auto deliver = [mbox](const QString &to, const QString &command) {
        if (!mbox)
            return deliverToMaildir(to, mailFrom(command));
        QFile file(to);
        QVERIFY(file.open(QIODevice::Append));
        file.write("From boss@example.org Thu Dec 24 07:00:00 2026\n" + mailFrom(command).replace("\r\n", "\n") + "\n");
    };
    deliver(inbox, kCycle[0]);
    Pty pty;
    QVERIFY(pty.isValid());
    switching::SerialPortLink link(pty.slavePath());
    app::MailProblemRelay relay;
    QMutex mutex;
    QStringList told;
    mail::MailSettings settings;
    settings.store = (mbox ? QStringLiteral("mbox://") : QStringLiteral("maildir://")) + inbox;
    settings.transport = QStringLiteral("sendmail:///bin/false");
    settings.outboxDirectory = dir.filePath(QStringLiteral("outbox"));
    settings.firstRetryMs = 100;
    settings.longestRetryMs = 400;
    settings.problemListener = [&](mail::MailArea area, const QString &problem) {
        if (area != mail::MailArea::Store)
            return;
        {
            const QMutexLocker lock(&mutex);
            told << problem;
        }
        relay.report(area, problem);
    };
    const MailLog log;
    Panel panel(link, settings);
    app::PanelService service(*panel.port, panel.client, link, {});
    service.listenTo(relay);
    panel.port->load();
    QCOMPARE(pty.read(1, 10000), QByteArray("a"));
    QVERIFY(service.mailConnected());

    QString where = inbox; // where mail is delivered meanwhile
    const QString cur = inbox + QStringLiteral("/cur");
    if (fault == QLatin1String("cur a file")) {
        QVERIFY(QDir().rename(cur, away));
        QFile file(cur);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        QVERIFY(QDir().rename(inbox, away));
        where = away;
        if (fault == QLatin1String("unmounted") || mbox)
            QVERIFY(QDir().mkdir(inbox));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!service.mailConnected(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(service.mailProblem().contains(inbox), 5000);
    deliver(where, kCycle[1]);
    // Ticks come and go (200 ms): nothing is carried out, no session.
    QElapsedTimer meanwhile;
    meanwhile.start();
    while (meanwhile.elapsed() < 1500) {
        QVERIFY(pty.read(1, 50).isEmpty());
        QCOMPARE(panel.client.sessionId(), 0);
    }
    QVERIFY(!service.mailConnected());
    QVERIFY2(!QFileInfo::exists(cur) || QFileInfo(cur).isFile(), "the Maildir was made again");

    if (fault == QLatin1String("cur a file")) {
        QVERIFY(QFile::remove(cur));
        QVERIFY(QDir().rename(away, cur));
    } else {
        if (fault == QLatin1String("unmounted") || mbox)
            QVERIFY(QDir().rmdir(inbox));
        QVERIFY(QDir().rename(away, inbox));
    }
    QElapsedTimer back;
    back.start();
    QCOMPARE(pty.read(1, 5000), QByteArray("b"));
    qInfo("the command delivered meanwhile carried out %lld ms after the store came back (200 ms ticks)",
          back.elapsed());
    QTRY_VERIFY_WITH_TIMEOUT(service.mailConnected(), 2000);
    deliver(inbox, kCycle[2]);
    QCOMPARE(pty.read(1, 5000), QByteArray("1"));
    QVERIFY(pty.read(1, 800).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(service.mailProblem().isEmpty(), 2000);
    const QStringList warned = log.warnings().filter(QStringLiteral("cannot be read"));
    QVERIFY2(warned.size() == 1, qPrintable(warned.join(QLatin1Char('\n'))));
    const QMutexLocker lock(&mutex);
    QCOMPARE(told.size(), 2);
    QVERIFY2(told[0].contains(mbox ? inbox + QStringLiteral(": a directory") : QStringLiteral("cannot read ") + inbox),
             qPrintable(told[0]));
    QCOMPARE(told[1], QString());
}

void tst_Faults::stallingServerKeepsWindowResponsive()
{
    ServerRoot root;
    Dovecot dovecot(root);
    QVERIFY(dovecot.start());
    Proxy proxy(dovecot.imapPort());
    for (int i = 0; i < 2; ++i)
        deliverToMaildir(dovecot.maildir(), mailFrom(kCycle[i]), Dovecot::mailOwner());
    RecordingLink link;
    mail::MailSettings settings = quickSettings(root);
    settings.store = imapStore(proxy.port());
    settings.transport = QStringLiteral("smtp://127.0.0.1:%1").arg(freePort());
    Panel panel(link, settings, 100);
    panel.port->load();
    QTRY_COMPARE_WITH_TIMEOUT(link.written, cycleCodes(2), 10000);

    StallMeter meter;
    proxy.setStalled(true);
    for (int i = 2; i < 6; ++i)
        deliverToMaildir(dovecot.maildir(), mailFrom(kCycle[i % 4]), Dovecot::mailOwner());
    // The facility gives up on the silent server: no session meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(panel.port->Text4->toPlainText().contains(QStringLiteral("net connection not available")),
                             10000);
    QTest::qWait(1000);
    proxy.setStalled(false);
    QTRY_COMPARE_WITH_TIMEOUT(link.written, cycleCodes(6), 20000);
    qInfo() << "longest UI-thread stall:" << meter.longestMs() << "ms";
    QVERIFY2(meter.longestMs() < 100, qPrintable(QString::number(meter.longestMs())));
}

void tst_Faults::badMailCorpus_data()
{
    QTest::addColumn<bool>("imap");
    QTest::newRow("maildir") << false;
    QTest::newRow("imap") << true;
}

void tst_Faults::badMailCorpus()
{
    QFETCH(bool, imap);
    ServerRoot root;
    std::unique_ptr<Dovecot> dovecot;
    QString inbox = root.filePath(QStringLiteral("Maildir"));
    const char *owner = nullptr;
    mail::MailSettings settings = quickSettings(root);
    settings.store = QStringLiteral("maildir://") + inbox;
    settings.timeoutMs = 15000;
    if (imap) {
        dovecot = std::make_unique<Dovecot>(root);
        QVERIFY(dovecot->start());
        inbox = dovecot->maildir();
        owner = Dovecot::mailOwner();
        settings.store = imapStore(dovecot->imapPort());
    }
    settings.transport = QStringLiteral("sendmail:///bin/true");

    // Kept as files, plus two too large to keep: each comes after a marker
    // message so that the walk's arrival is visible.
    const auto corpus = badmailCorpus();
    QVERIFY(corpus.size() >= 30);
    for (const auto &[name, raw] : corpus)
        deliverToMaildir(inbox, raw, owner);
    deliverToMaildir(inbox, "From: boss@example.org\nTo: panel@example.org\nSubject: "
                                + QByteArray(100000, 's') + "\n\nlong subject\n", owner);
    deliverToMaildir(inbox, "From: boss@example.org\nTo: panel@example.org\nSubject: big\n\n"
                                + QByteArray(20 * 1024 * 1024, 'b') + "\n", owner);
    deliverToMaildir(inbox, mailFrom(QStringLiteral("device4 off")), owner);
    const int total = int(corpus.size()) + 3;

    QStringList problems;
    static QStringList *sink = nullptr;
    sink = &problems;
    const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (type == QtWarningMsg && QLatin1String(context.category) == QLatin1String("dovrask.mail"))
            sink->append(text);
    });
    RecordingLink link;
    {
        Panel panel(link, settings, 30);
        panel.port->load();
        QTRY_COMPARE_WITH_TIMEOUT(panel.port->messageCounter(), total, 120000);
        QCOMPARE(panel.port->Text2->text(), QStringLiteral("device4 off"));
    }
    qInstallMessageHandler(previous);
    // Encoded-word subjects that decode to commands act (devices 1 to 3 on,
    // from the corpus; device 4 came on from the HTML-only body, and went off).
    for (const char code : QByteArray("abc"))
        QVERIFY2(link.written.contains(code), link.written.constData());
    QVERIFY2(!problems.isEmpty(), "no problem was logged for the corpus");
    qInfo().noquote() << problems.size() << "problems logged, for example:" << problems.first();
}

int main(int argc, char **argv)
{
    // Checked before QApplication is made, so the child gets by with QCoreApplication and needs no
    // display. mid(2) drops the program name and the switch, which makes the outbox arguments[0].
    if (argc >= 6 && QByteArray(argv[1]) == "--send-acknowledgments") {
        QCoreApplication app(argc, argv);
        return sendAcknowledgmentsAndDie(app.arguments().mid(2));
    }
    QApplication app(argc, argv);
    tst_Faults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults.moc"
