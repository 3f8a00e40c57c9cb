// The mail client on a local Maildir and a stand-in sendmail program: no
// server, as on a fresh machine.

#include "mail/mailclient.h"
#include "mail/message/messagefields.h"
#include "util/maillog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace mail;

namespace {

class Fixture {
public:
    Fixture()
    {
        maildir = dir.filePath(QStringLiteral("Maildir"));
        sendmail = dir.filePath(QStringLiteral("sendmail"));
        sentDir = dir.filePath(QStringLiteral("sent"));
        QDir().mkpath(sentDir);
        // Stores each message with its arguments; fails while the "down" file
        // exists, hangs while "hang" does, refuses gone@example.org for good.
        QFile script(sendmail);
        script.open(QIODevice::WriteOnly);
        script.write(QStringLiteral("#!/bin/sh\n[ -e '%1/down' ] && exit 75\n[ -e '%1/hang' ] && sleep 100\n"
                                    "[ \"$5\" = gone@example.org ] && { echo 'no such user' >&2; exit 67; }\n"
                                    "n=$(date +%s%N)\necho \"$@\" > '%2'/$n.args\ncat > '%2'/$n.eml\n")
                         .arg(dir.path(), sentDir)
                         .toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    MailSettings settings() const
    {
        MailSettings s;
        s.store = QStringLiteral("maildir://") + maildir;
        s.transport = QStringLiteral("sendmail://") + sendmail;
        s.address = QStringLiteral("panel@example.org");
        s.outboxDirectory = dir.filePath(QStringLiteral("outbox"));
        s.firstRetryMs = 50;
        s.longestRetryMs = 200;
        return s;
    }

    void deliver(const QString &name, const QString &subject, const char *sub = "new")
    {
        QFile file(maildir + QLatin1Char('/') + QLatin1String(sub) + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("From: boss@example.org\nTo: panel@example.org\nSubject: %1\n\nbody of %1")
                       .arg(subject)
                       .toUtf8());
    }

    QStringList sentFiles(const char *suffix) const
    {
        return QDir(sentDir).entryList({QStringLiteral("*.") + QLatin1String(suffix)}, QDir::Files, QDir::Name);
    }

    QStringList sentBodies() const
    {
        QStringList bodies;
        for (const QString &name : sentFiles("eml")) {
            QFile file(sentDir + QLatin1Char('/') + name);
            if (file.open(QIODevice::ReadOnly))
                bodies << readMessageFields(file.readAll().toStdString()).body;
        }
        return bodies;
    }

    bool flag(const char *name, bool on) const
    {
        QFile file(dir.filePath(QLatin1String(name)));
        return on ? file.open(QIODevice::WriteOnly) : file.remove();
    }

    QTemporaryDir dir;
    QString maildir, sendmail, sentDir;
};

// What the reader would see at a tick, once the worker has caught up.
bool waitForCount(MailClient &client, int count)
{
    return QTest::qWaitFor([&] {
        client.fetch();
        return client.messageCount() == count;
    });
}

QStringList subjects(MailClient &client)
{
    QStringList list;
    for (int i = 0; i < client.messageCount(); ++i) {
        client.select(i);
        list << client.subject();
    }
    return list;
}

void sendTo(MailClient &client, const QString &recipient, const QString &body)
{
    client.compose();
    client.setRecipientAddress(recipient);
    client.setSubject(QStringLiteral("aknowledgment message"));
    client.setBody(body);
    client.send();
}

int modeOf(const QString &path)
{
    return int(QFileInfo(path).permissions() & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
}

const int kPrivateDirectory = int(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
const int kPrivateFile = int(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

} // namespace

class tst_MailClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void createsTheDefaultMaildir();
    void walksInArrivalOrder();
    void mailboxNotMadeYetIsSaidSo_data();
    void mailboxNotMadeYetIsSaidSo();
    void readsStayOnTheInboxMessageAfterCompose();
    void outboxSurvivesFailuresAndRestarts();
    void refusedStoreDoesNotBlockStartUp();
    void refusedForGoodGoesToFailed();
    void filesArePrivate();
    void unwritableOutboxStillSends();
    void stopDoesNotWaitForAHangingSendmail();
};

void tst_MailClient::createsTheDefaultMaildir()
{
    Fixture f;
    MailClient client(f.settings());
    client.signOn();
    QVERIFY(client.sessionId() != 0);
    client.fetch();
    QCOMPARE(client.messageCount(), 0);
    for (const char *sub : {"cur", "new", "tmp"})
        QVERIFY(QDir(f.maildir + QLatin1Char('/') + QLatin1String(sub)).exists());
}

void tst_MailClient::walksInArrivalOrder()
{
    Fixture f;
    QVERIFY(QDir().mkpath(f.maildir + QStringLiteral("/new")));
    QVERIFY(QDir().mkpath(f.maildir + QStringLiteral("/cur")));
    // Delivery agents do not pad the microseconds: M99000 came before M106000.
    f.deliver(QStringLiteral("1700000003.M3P1.host"), QStringLiteral("third"));
    f.deliver(QStringLiteral("1700000001.M106000P1.host:2,S"), QStringLiteral("second"), "cur");
    f.deliver(QStringLiteral("1700000001.M99000P1.host"), QStringLiteral("first"));
    MailClient client(f.settings());
    client.signOn();
    client.fetch();
    // Start-up reads message 0 without selecting it.
    QCOMPARE(client.subject(), QStringLiteral("first"));
    QVERIFY(waitForCount(client, 3));
    QCOMPARE(subjects(client), QStringList({"first", "second", "third"}));

    // Another client marks the first one read: it keeps its place.
    QVERIFY(QFile::rename(f.maildir + QStringLiteral("/new/1700000001.M99000P1.host"),
                          f.maildir + QStringLiteral("/cur/1700000001.M99000P1.host:2,S")));
    f.deliver(QStringLiteral("1700000004.M4P1.host"), QStringLiteral("fourth"));
    QVERIFY(waitForCount(client, 4));
    client.select(3);
    QCOMPARE(client.subject(), QStringLiteral("fourth"));
    QCOMPARE(client.body(), QStringLiteral("body of fourth"));

    // Another program deletes messages already shown: the walk goes on
    // after the last one shown, and the next one delivered comes next.
    QVERIFY(QFile::remove(f.maildir + QStringLiteral("/new/1700000003.M3P1.host")));
    QVERIFY(QFile::remove(f.maildir + QStringLiteral("/new/1700000004.M4P1.host")));
    f.deliver(QStringLiteral("1700000005.M5P1.host"), QStringLiteral("fifth"));
    QVERIFY(waitForCount(client, 5));
    client.select(4);
    QCOMPARE(client.subject(), QStringLiteral("fifth"));
}

void tst_MailClient::mailboxNotMadeYetIsSaidSo_data()
{
    QTest::addColumn<bool>("made");
    QTest::addColumn<QString>("said"); // {mbox} for its path
    QTest::newRow("not made yet") << false
                                  << "mail store mbox://{mbox} open: {mbox}: no such file (nothing delivered there yet, "
                                     "or a wrong path) - read once mail is delivered there";
    QTest::newRow("made, empty") << true << "mail store mbox://{mbox} open, 0 messages";
}

// The log says what is there.
void tst_MailClient::mailboxNotMadeYetIsSaidSo()
{
    QFETCH(bool, made);
    QFETCH(QString, said);
    Fixture f;
    const QString mbox = f.dir.filePath(QStringLiteral("spool"));
    QFile file(mbox);
    if (made)
        QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    MailSettings settings = f.settings();
    settings.store = QStringLiteral("mbox://") + mbox;
    const testutil::MailLog log;
    MailClient client(settings);
    client.signOn();
    QVERIFY(client.sessionId() != 0);
    said.replace(QLatin1String("{mbox}"), mbox);
    QVERIFY2(log.lines().contains(said), qPrintable(log.lines().join(QLatin1Char('\n'))));
}

void tst_MailClient::readsStayOnTheInboxMessageAfterCompose()
{
    Fixture f;
    QVERIFY(QDir().mkpath(f.maildir + QStringLiteral("/new")));
    f.deliver(QStringLiteral("1700000001.M1P1.host"), QStringLiteral("status"));
    MailClient client(f.settings());
    client.signOn();
    client.fetch();
    client.compose();
    client.setRecipientAddress(QStringLiteral("boss@example.org"));
    client.setSubject(QStringLiteral("aknowledgment message"));
    client.setBody(QStringLiteral("ack"));
    QCOMPARE(client.subject(), QStringLiteral("status"));
    QCOMPARE(client.sender(), QStringLiteral("boss@example.org"));
    QCOMPARE(client.body(), QStringLiteral("body of status"));
}

void tst_MailClient::outboxSurvivesFailuresAndRestarts()
{
    Fixture f;
    QFile down(f.dir.filePath(QStringLiteral("down")));
    QVERIFY(down.open(QIODevice::WriteOnly));
    const auto sendNumbered = [](MailClient &client, int n) {
        client.compose();
        client.setRecipientAddress(QStringLiteral("boss@example.org"));
        client.setSubject(QStringLiteral("aknowledgment message"));
        client.setBody(QStringLiteral("ack %1").arg(n));
        QVERIFY(client.resolveRecipient());
        client.send();
    };
    {
        MailClient client(f.settings());
        for (int n = 1; n <= 3; ++n)
            sendNumbered(client, n);
        QVERIFY(!client.waitForOutboxEmpty(500));
    }
    // The next run delivers what was left, before what it sends itself.
    QVERIFY(f.sentFiles("eml").isEmpty());
    MailClient client(f.settings());
    sendNumbered(client, 4);
    QVERIFY(down.remove());
    QVERIFY(client.waitForOutboxEmpty(10000));

    const QStringList sent = f.sentFiles("eml");
    QCOMPARE(sent.size(), 4);
    for (int n = 0; n < 4; ++n) {
        QFile file(f.sentDir + QLatin1Char('/') + sent[n]);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const MessageFields fields = readMessageFields(file.readAll().toStdString());
        QCOMPARE(fields.body, QStringLiteral("ack %1").arg(n + 1));
        QCOMPARE(fields.subject, QStringLiteral("aknowledgment message"));
        QCOMPARE(fields.recipient, QStringLiteral("boss@example.org"));
        QCOMPARE(fields.sender, QStringLiteral("panel@example.org"));
        QFile args(f.sentDir + QLatin1Char('/') + QString(sent[n]).replace(QStringLiteral(".eml"), QStringLiteral(".args")));
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(args.readAll(), QByteArray("-i -f panel@example.org -- boss@example.org\n"));
    }
}

void tst_MailClient::refusedStoreDoesNotBlockStartUp()
{
    Fixture f;
    MailSettings settings = f.settings();
    settings.store = QStringLiteral("imaps://me:secret@mail.example.org");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("password written in the URL is refused")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not signed on")));
    MailClient client(settings);
    QElapsedTimer timer;
    timer.start();
    client.signOn();
    QVERIFY(timer.elapsed() < settings.startupWaitMs);
    QCOMPARE(client.sessionId(), 0);
}

void tst_MailClient::refusedForGoodGoesToFailed()
{
    Fixture f;
    QVERIFY(f.flag("down", true));
    MailClient client(f.settings());
    // Queued while the recipient setting was wrong, then corrected.
    sendTo(client, QStringLiteral("gone@example.org"), QStringLiteral("ack 1"));
    sendTo(client, QStringLiteral("boss@example.org"), QStringLiteral("ack 2"));
    sendTo(client, QStringLiteral("boss@example.org"), QStringLiteral("ack 3"));
    QVERIFY(f.flag("down", false));
    QVERIFY(client.waitForOutboxEmpty(10000));
    QCOMPARE(f.sentBodies(), QStringList({"ack 2", "ack 3"}));
    const QDir failed(f.dir.filePath(QStringLiteral("outbox/failed")));
    const QStringList kept = failed.entryList(QDir::Files);
    QCOMPARE(kept.size(), 1);
    QFile file(failed.filePath(kept.front()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(readMessageFields(file.readAll().toStdString()).body, QStringLiteral("ack 1"));
}

void tst_MailClient::filesArePrivate()
{
    Fixture f;
    QVERIFY(f.flag("down", true));
    {
        MailClient client(f.settings());
        client.signOn();
        sendTo(client, QStringLiteral("boss@example.org"), QStringLiteral("ack"));
    }
    const QString outbox = f.dir.filePath(QStringLiteral("outbox"));
    const QStringList waiting = QDir(outbox).entryList({QStringLiteral("*.eml")}, QDir::Files);
    QCOMPARE(waiting.size(), 1);
    QCOMPARE(modeOf(outbox), kPrivateDirectory);
    QCOMPARE(modeOf(outbox + QLatin1Char('/') + waiting.front()), kPrivateFile);
    QCOMPARE(modeOf(f.maildir), kPrivateDirectory);
    for (const char *sub : {"cur", "new", "tmp"})
        QCOMPARE(modeOf(f.maildir + QLatin1Char('/') + QLatin1String(sub)), kPrivateDirectory);

    // An outbox of an earlier version, open to all, is narrowed.
    QVERIFY(QFile::setPermissions(outbox, QFileDevice::Permissions(0x7755)));
    MailClient client(f.settings());
    sendTo(client, QStringLiteral("boss@example.org"), QStringLiteral("ack 2"));
    QCOMPARE(modeOf(outbox), kPrivateDirectory);
}

void tst_MailClient::unwritableOutboxStillSends()
{
    Fixture f;
    // A link planted where the outbox goes is not followed: nothing is
    // written through it, and the acknowledgment waits in memory.
    const QString elsewhere = f.dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere + QStringLiteral("/tmp")));
    MailSettings settings = f.settings();
    settings.outboxDirectory = f.dir.filePath(QStringLiteral("outbox"));
    QVERIFY(QFile::link(elsewhere, settings.outboxDirectory));
    QVERIFY(f.flag("down", true));
    MailClient client(settings);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("outbox not writable")));
    sendTo(client, QStringLiteral("boss@example.org"), QStringLiteral("ack 1"));
    sendTo(client, QStringLiteral("boss@example.org"), QStringLiteral("ack 2"));
    QVERIFY(!client.waitForOutboxEmpty(300));
    QVERIFY(QDir(elsewhere).entryList(QDir::Files).isEmpty());
    QVERIFY(QDir(elsewhere + QStringLiteral("/tmp")).entryList(QDir::Files).isEmpty());

    // The disk comes back first: they are written, in order, then sent.
    QVERIFY(QFile::remove(settings.outboxDirectory));
    QTRY_COMPARE_WITH_TIMEOUT(QDir(settings.outboxDirectory).entryList({QStringLiteral("*.eml")}, QDir::Files).size(),
                              2, 5000);
    QVERIFY(f.flag("down", false));
    QVERIFY(client.waitForOutboxEmpty(10000));
    QCOMPARE(f.sentBodies(), QStringList({"ack 1", "ack 2"}));

    // The server comes back while the disk is still gone: sent from memory.
    QVERIFY(QDir(settings.outboxDirectory).removeRecursively());
    QFile blocker(settings.outboxDirectory);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    sendTo(client, QStringLiteral("boss@example.org"), QStringLiteral("ack 3"));
    QVERIFY(client.waitForOutboxEmpty(10000));
    QCOMPARE(f.sentBodies(), QStringList({"ack 1", "ack 2", "ack 3"}));
}

void tst_MailClient::stopDoesNotWaitForAHangingSendmail()
{
    Fixture f;
    QVERIFY(f.flag("hang", true));
    QElapsedTimer timer;
    {
        MailClient client(f.settings());
        sendTo(client, QStringLiteral("boss@example.org"), QStringLiteral("ack"));
        QTest::qWait(300); // sendmail is running
        timer.start();
    }
    const qint64 stopMs = timer.elapsed();
    QVERIFY2(stopMs < 2000, qPrintable(QString::number(stopMs)));
    // Not taken: it waits for the next run.
    QCOMPARE(QDir(f.dir.filePath(QStringLiteral("outbox"))).entryList({QStringLiteral("*.eml")}, QDir::Files).size(), 1);
    // And the hanging program went with it.
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), f.sendmail});
    QVERIFY(pgrep.waitForFinished());
    QCOMPARE(pgrep.readAllStandardOutput(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_MailClient)
#include "tst_mailclient.moc"
