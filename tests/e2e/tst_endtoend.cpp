// The whole panel against real servers: mail delivered into the inbox,
// codes read off a real pseudo-terminal, acknowledgments arriving at a
// real SMTP server (or a stand-in sendmail program).

#include "app/port.h"
#include "mail/mailclient.h"
#include "mail/message/messagefields.h"
#include "switching/serialportlink.h"
#include "util/panel.h"
#include "util/pty.h"
#include "util/servers.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace testutil;

namespace {

const QString kOperator = kOperatorAddress;
const QString kPanel = QStringLiteral("panel@example.org");

// The random number gives each mail its own Message-ID, so two mails with the same subject stay
// distinct. The body is appended as raw bytes after the header has been filled in, so a percent
// sign in it is left alone.
QByteArray mailFrom(const QString &from, const QString &subject, const QByteArray &body = "sent from my phone\n")
{
    return QStringLiteral("From: <%1>\r\nTo: <%2>\r\nSubject: %3\r\nMessage-ID: <%4@test>\r\n\r\n")
               .arg(from, kPanel, subject)
               .arg(QRandomGenerator::global()->generate64())
               .toUtf8()
           + body;
}

enum class Setup { MaildirSendmail, MboxSendmail, ImapSmtpStartTls, ImapsSmtps };

// Appends to an mbox as a delivery agent does: under an fcntl lock, the
// "From " line, the message with LF line ends and its "From " lines
// quoted, a blank line.
void deliverToMbox(const QString &path, const QByteArray &message)
{
    QByteArray entry = "From boss@example.org Thu Jan  2 10:00:00 2025\n";
    QList<QByteArray> lines = message.split('\n');
    // Splitting text that ends in a line break yields an empty last piece, which would become a
    // second blank line in the mailbox.
    if (message.endsWith('\n'))
        lines.removeLast();
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        // Counts the leading ">" so that lines already quoted are quoted once more: "From x"
        // becomes ">From x" and ">From x" becomes ">>From x". A reader can then undo it by
        // removing one.
        qsizetype quotes = 0;
        while (quotes < line.size() && line[quotes] == '>')
            ++quotes;
        entry += (line.mid(quotes).startsWith("From ") ? ">" : "") + line + "\n";
    }
    // The blank line separates this message from the next "From " line.
    entry += "\n";
    // O_APPEND puts the entry at the end of the file wherever that is by the time of the write,
    // after the wait for the lock.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    // The braces zero the start and the length, and a length of 0 locks through to the end of the
    // file, however far it grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    QCOMPARE(::fcntl(fd, F_SETLKW, &lock), 0);
    // The whole entry goes out in one write while the lock is held; closing the descriptor then
    // releases the lock.
    QCOMPARE(::write(fd, entry.constData(), size_t(entry.size())), ssize_t(entry.size()));
    ::close(fd);
}

// On a real pseudo-terminal, ticking every 300 ms.
struct Panel {
    // Members are built in the order they are declared below, not in the order written here: the
    // terminal comes first because the link needs its path, and the link comes before the panel
    // that uses it. They are torn down in reverse.
    explicit Panel(mail::MailSettings settings)
        : link(pty.slavePath()), panel(link, std::move(settings), app::PortTimings{1000, 300, 45000}),
          port(panel.port)
    {
    }
    Pty pty;
    switching::SerialPortLink link;
    RealPanel panel;
    // Refers to the panel's own pointer, so tests can write panel.port while ownership stays with
    // RealPanel.
    std::unique_ptr<app::Port> &port;
};

} // namespace

class tst_EndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commandsAndAcknowledgments_data();
    void commandsAndAcknowledgments();
    void sameCommandMailedAgainAfterAClick();
    void wrongPasswordReportsNoSession();
};

void tst_EndToEnd::commandsAndAcknowledgments_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::newRow("maildir + sendmail") << Setup::MaildirSendmail;
    QTest::newRow("mbox + sendmail") << Setup::MboxSendmail;
    QTest::newRow("imap STARTTLS + smtp STARTTLS AUTH") << Setup::ImapSmtpStartTls;
    QTest::newRow("imaps + smtps") << Setup::ImapsSmtps;
}

void tst_EndToEnd::commandsAndAcknowledgments()
{
    QFETCH(Setup, setup);
    ServerRoot root;
    QVERIFY(root.isValid());
    std::unique_ptr<Dovecot> dovecot;
    std::unique_ptr<SmtpServer> smtp;
    mail::MailSettings settings;
    settings.address = kPanel;
    settings.outboxDirectory = root.filePath(QStringLiteral("outbox"));
    settings.caFile = root.certificate();
    settings.firstRetryMs = 100;
    QString inbox, sentMaildir;
    const char *owner = nullptr;

    if (setup == Setup::MaildirSendmail || setup == Setup::MboxSendmail) {
        inbox = root.filePath(setup == Setup::MboxSendmail ? QStringLiteral("mbox") : QStringLiteral("Maildir"));
        sentMaildir = root.filePath(QStringLiteral("sent"));
        const QString sendmail = root.filePath(QStringLiteral("sendmail"));
        QFile script(sendmail);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Delivers what it is given into a Maildir, with the envelope recipient.
        script.write(QStringLiteral("#!/bin/sh\nmkdir -p '%1/new' '%1/cur' '%1/tmp'\nf=$(date +%s%N).sendmail\n"
                                    "{ echo \"X-RcptTo: $5\"; cat; } > '%1/tmp/'$f && mv '%1/tmp/'$f '%1/new/'$f\n")
                         .arg(sentMaildir)
                         .toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        settings.store = (setup == Setup::MboxSendmail ? QStringLiteral("mbox://") : QStringLiteral("maildir://")) + inbox;
        settings.transport = QStringLiteral("sendmail://") + sendmail;
    } else {
        dovecot = std::make_unique<Dovecot>(root);
        QVERIFY(dovecot->start());
        const bool implicitTls = setup == Setup::ImapsSmtps;
        smtp = std::make_unique<SmtpServer>(root, implicitTls ? SmtpServer::Mode::Smtps : SmtpServer::Mode::StartTls);
        QVERIFY(smtp->start());
        inbox = dovecot->maildir();
        owner = Dovecot::mailOwner();
        sentMaildir = smtp->maildir();
        settings.store = QStringLiteral("%1://%2@127.0.0.1:%3")
                             .arg(implicitTls ? "imaps" : "imap", Dovecot::kUser)
                             .arg(implicitTls ? dovecot->imapsPort() : dovecot->imapPort());
        settings.transport = QStringLiteral("%1://%2@127.0.0.1:%3")
                                 .arg(implicitTls ? "smtps" : "smtp", SmtpServer::kUser)
                                 .arg(smtp->port());
        // One command for both logins: it is told which user it is asked for.
        const QString script = root.filePath(QStringLiteral("password.sh"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#!/bin/sh\ncase \"$DOVRASK_MAIL_USER\" in %1) echo '%2';; *) echo '%3';; esac\n")
                       .arg(SmtpServer::kUser, SmtpServer::kPassword, Dovecot::kPassword)
                       .toUtf8());
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        settings.passwordCommand = script;
    }

    const auto deliver = [&](const QByteArray &message) {
        if (setup == Setup::MboxSendmail)
            deliverToMbox(inbox, message);
        else
            deliverToMaildir(inbox, message, owner);
    };
    deliver(mailFrom(kOperator, QStringLiteral("device1 on")));
    if (setup == Setup::MboxSendmail) {
        // Delivered a while before the start: the last message of an mbox
        // counts once the file has been still for a second.
        timespec past {};
        ::clock_gettime(CLOCK_REALTIME, &past);
        past.tv_sec -= 5;
        const timespec times[2] = {past, past};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(inbox).constData(), times, 0), 0);
    }
    Panel panel(settings);
    QVERIFY(panel.pty.isValid());
    panel.port->show();
    panel.port->load();
    // Start-up shows the first message; its code leaves once the port is open.
    QCOMPARE(panel.port->Text2->text(), QStringLiteral("device1 on"));
    QCOMPARE(panel.port->Text3->text(), kOperator);
    QCOMPARE(panel.port->Text1->text(), kPanel);
    QVERIFY(panel.port->Command5->isEnabled());
    QCOMPARE(panel.pty.read(1), QByteArray("a"));

    deliver(mailFrom(kOperator, QStringLiteral("device2 on")));
    QCOMPARE(panel.pty.read(1, 10000), QByteArray("b"));
    // A stranger's command is shown and not obeyed; the operator's next one is.
    deliver(mailFrom(QStringLiteral("eve@example.net"), QStringLiteral("device3 on")));
    deliver(mailFrom(kOperator, QStringLiteral("device4 on")));
    QCOMPARE(panel.pty.read(1, 10000), QByteArray("d"));
    QCOMPARE(panel.port->Text2->text(), QStringLiteral("device4 on"));

    deliver(mailFrom(kOperator, QStringLiteral("status")));
    QTRY_VERIFY_WITH_TIMEOUT(panel.port->Text5->text().startsWith(QStringLiteral(": Device1 On")), 10000);
    const QList<QByteArray> acknowledgments = waitForMaildirMessages(sentMaildir, 2);
    QCOMPARE(acknowledgments.size(), 2);
    for (const QByteArray &raw : acknowledgments) {
        const mail::MessageFields fields = mail::readMessageFields(raw.toStdString());
        QCOMPARE(fields.recipient, kOperator);
        QCOMPARE(fields.sender, kPanel);
        QCOMPARE(fields.subject, QStringLiteral("aknowledgment message"));
        // SMTP ends the data with a line break, which becomes part of the text.
        const QString lineEnd = smtp ? QStringLiteral("\n") : QString();
        QCOMPARE(fields.body, QStringLiteral(" command implemented successfuly: Device1 On : Device2 On : "
                                             "Device3 Off : Device4 On")
                                  + lineEnd);
        QVERIFY2(raw.contains("X-RcptTo: " + kOperator.toUtf8()), raw.constData());
    }
    QVERIFY(panel.pty.read(1, 300).isEmpty());
}

// The same command mailed again after a click switched its device back is
// carried out at the next tick, not at the 45 s clear.
void tst_EndToEnd::sameCommandMailedAgainAfterAClick()
{
    ServerRoot root;
    QVERIFY(root.isValid());
    const QString inbox = root.filePath(QStringLiteral("Maildir"));
    mail::MailSettings settings;
    settings.address = kPanel;
    settings.store = QStringLiteral("maildir://") + inbox;
    settings.transport = QStringLiteral("sendmail:///bin/true");
    settings.outboxDirectory = root.filePath(QStringLiteral("outbox"));
    deliverToMaildir(inbox, mailFrom(kOperator, QStringLiteral("device2 on")));
    Panel panel(settings);
    QVERIFY(panel.pty.isValid());
    panel.port->show();
    panel.port->load();
    QCOMPARE(panel.pty.read(1), QByteArray("b"));
    // The first tick shows the start-up's message again: nothing runs.
    QTRY_COMPARE_WITH_TIMEOUT(panel.port->messageCounter(), 1, 3000);
    panel.port->Check2->click();
    QCOMPARE(panel.pty.read(1), QByteArray("2"));
    QTest::qWait(600);
    QVERIFY(panel.pty.read(1, 0).isEmpty());

    deliverToMaildir(inbox, mailFrom(kOperator, QStringLiteral("device2 on")));
    QElapsedTimer delivered;
    delivered.start();
    // Two ticks of 300 ms at most; the clear would come 45 s after start-up.
    QCOMPARE(panel.pty.read(1, 5000), QByteArray("b"));
    QVERIFY2(delivered.elapsed() < 2000, QByteArray::number(delivered.elapsed()).constData());
    QCOMPARE(panel.port->messageCounter(), 2);
    QCOMPARE(panel.port->Check2->text(), QStringLiteral("Device2 On"));
    QVERIFY(panel.pty.read(1, 900).isEmpty());
}

// The IMAP server is real and reachable and only the password is wrong, so the panel has to report
// a refused login just like a missing connection and keep working.
void tst_EndToEnd::wrongPasswordReportsNoSession()
{
    ServerRoot root;
    Dovecot dovecot(root);
    QVERIFY(dovecot.start());
    mail::MailSettings settings;
    settings.store = QStringLiteral("imap://%1@127.0.0.1:%2").arg(Dovecot::kUser).arg(dovecot.imapPort());
    // The transport names a free port, where this test starts no server.
    settings.transport = QStringLiteral("smtp://127.0.0.1:%1").arg(freePort());
    settings.passwordCommand = QStringLiteral("echo wrong");
    settings.caFile = root.certificate();
    settings.outboxDirectory = root.filePath(QStringLiteral("outbox"));
    // Limits how long load() can wait for a session that never comes.
    settings.startupWaitMs = 3000;
    Panel panel(settings);
    panel.port->load();
    QCOMPARE(panel.port->Text2->text(), QString());
    // Two reports are required, not one, which shows that the panel goes on after the first
    // failure and reports again.
    QTRY_VERIFY_WITH_TIMEOUT(panel.port->Text4->toPlainText().count(QStringLiteral("net connection not available")) >= 2,
                             5000);
    // With no session the button stays disabled; in the other test it is enabled once the first
    // mail is shown.
    QVERIFY(!panel.port->Command5->isEnabled());
}

// The panel is made of widgets, which need a QApplication; the tests without widgets use
// QTEST_GUILESS_MAIN.
QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
