// `dovrask --check` against the tests' own IMAP and SMTP server and a real
// pseudo-terminal: one line per item, and the exit status says whether all
// are ok.

#include "app/check.h"
#include "util/pty.h"
#include "util/scriptedserver.h"
#include "util/servers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

using namespace testutil;

// Both tests write a settings file, run the check on it in this process and compare the printed
// lines and the returned status. check() covers the report as a whole, mailElsewhere() the lines
// about the mail store.
class tst_Check : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void check_data();
    void check();
    void mailElsewhere_data();
    void mailElsewhere();
};

void tst_Check::check_data()
{
    QTest::addColumn<QString>("auth");
    QTest::addColumn<QString>("secret"); // what the password command prints
    QTest::addColumn<bool>("portThere");
    QTest::addColumn<int>("status");
    // FILE, PTY and PORT stand for values known only once the row runs; check() fills them in.
    QTest::addColumn<QStringList>("lines"); // item and the start of its text, in order

    const QString right = ScriptedServer::kPassword;
    // Both marks are nine characters wide, which keeps the item names in one column;
    // mailElsewhere() relies on the same width when it cuts the mark off.
    const QString ok = QStringLiteral("ok       ");
    const QString problem = QStringLiteral("PROBLEM  ");
    // Pads the name to 26 characters and adds a space, so the text starts at column 36 after the
    // nine of the mark.
    const auto item = [](const QString &mark, const char *name, const QString &text) {
        return mark + QString::fromLatin1(name).leftJustified(26) + QLatin1Char(' ') + text;
    };
    const QString store = QStringLiteral("imap://panel@127.0.0.1:PORT/: ");
    const QString transport = QStringLiteral("smtp://panel@127.0.0.1:PORT/: ");
    // The lines that differ from row to row: the port's, the store's and the transport's.
    const auto report = [&](const QString &portLine, const QString &storeLine, const QString &transportLine) {
        return QStringList{item(ok, "settings", "FILE"), portLine, item(ok, "certificates", "the system's"),
                           storeLine, transportLine,
                           item(ok, "commands/allowed_senders", "mail from boss@example.org commands"),
                           item(ok, "acknowledgment/recipient", "status is mailed to boss@example.org")};
    };
    const QString portOk = item(ok, "serial/port", "PTY opens");
    QTest::newRow("all ok, passwords")
        << "password" << right << true << 0
        << report(portOk, item(ok, "mail/store", store + "signed in as panel with PLAIN, 2 messages"),
                  item(ok, "mail/transport", transport + "signed in as panel with PLAIN"));
    QTest::newRow("all ok, XOAUTH2")
        << "xoauth2" << right << true << 0
        << report(portOk, item(ok, "mail/store", store + "signed in as panel with XOAUTH2, 2 messages"),
                  item(ok, "mail/transport", transport + "signed in as panel with XOAUTH2"));
    // The scripted SMTP side takes any password.
    QTest::newRow("wrong password")
        << "password" << "not-the-password-7b2" << true << 1
        << report(portOk, item(problem, "mail/store", store + "login refused"),
                  item(ok, "mail/transport", transport + "signed in as panel with PLAIN"));
    // Three items fail at once and each must still get its line: a problem with the port does not
    // end the check before the mail servers are tried. The exit status stays 1 however many
    // problems there are.
    QTest::newRow("wrong token, port missing")
        << "oauthbearer" << "stale-token" << false << 1
        << report(item(problem, "serial/port", "PTY-gone: No such file or directory - plug the board in"),
                  item(problem, "mail/store", store + "127.0.0.1 refused the access token (OAUTHBEARER)"),
                  item(problem, "mail/transport", transport + "127.0.0.1 refused the login of panel: 535"));
}

void tst_Check::check()
{
    QFETCH(QString, auth);
    QFETCH(QString, secret);
    QFETCH(bool, portThere);
    QFETCH(QStringList, lines);

    // The server has to be running before the settings are written, because its port numbers go
    // into them.
    ScriptedServer server;
    QVERIFY(server.start());
    // Two messages, to match the "2 messages" in the expected store lines.
    for (int i = 0; i < 2; ++i)
        QVERIFY(server.addMessage("From: a@example.org\r\nSubject: x\r\n\r\nx\r\n"));
    Pty pty;
    QVERIFY(pty.isValid());
    // The missing port is the real path with "-gone" added, so replacing PTY in the expected
    // "PTY-gone" gives exactly this name.
    const QString port = portThere ? pty.slavePath() : pty.slavePath() + QStringLiteral("-gone");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("dovrask.conf"));
    {
        // Lives in a block of its own: its destructor writes the file out before the check opens
        // it.
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("serial/port"), port);
        settings.setValue(QStringLiteral("mail/store"),
                          QStringLiteral("imap://panel@127.0.0.1:%1").arg(server.imapPort()));
        settings.setValue(QStringLiteral("mail/transport"),
                          QStringLiteral("smtp://panel@127.0.0.1:%1").arg(server.smtpPort()));
        settings.setValue(QStringLiteral("mail/auth"), auth);
        // The secret sits between single quotes for the shell, so a row's secret must not contain
        // one.
        settings.setValue(QStringLiteral("mail/password_command"), QStringLiteral("echo '%1'").arg(secret));
        settings.setValue(QStringLiteral("acknowledgment/recipient"), QStringLiteral("boss@example.org"));
    }
    QString output;
    QTextStream out(&output);
    const QSettings store(file, QSettings::IniFormat);
    // QTEST compares the returned value with this row's "status" column.
    QTEST(app::runCheck(store, out), "status");

    const QStringList found = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Has to come before the loop, which reads found[i] for each expected line; a mismatch leaves
    // the test here.
    QCOMPARE(found.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString expected = lines[i];
        expected.replace(QLatin1String("FILE"), file).replace(QLatin1String("PTY"), pty.slavePath());
        expected.replace(QLatin1String("127.0.0.1:PORT"),
                         QStringLiteral("127.0.0.1:%1")
                             .arg(expected.contains(QLatin1String("imap://")) ? server.imapPort() : server.smtpPort()));
        QVERIFY2(found[i].startsWith(expected), qPrintable(found[i] + QStringLiteral("\nexpected: ") + expected));
    }
    // Nothing was sent, and no secret was shown.
    QCOMPARE(int(server.counters(ScriptedServer::Service::Smtp).connections), 1);
    QVERIFY(maildirMessages(server.smtpMaildir()).isEmpty());
    QVERIFY(!output.contains(secret));
}

void tst_Check::mailElsewhere_data()
{
    QTest::addColumn<QByteArray>("mbox"); // what the mailbox $MAIL names holds
    QTest::addColumn<QString>("folder");  // the one read
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("lines"); // the mail/store lines, {store} and {mbox} for the paths

    const QByteArray mail("From a@example.org Tue Dec 22 09:00:00 2026\nSubject: x\n\nx\n");
    // The store itself opens, so it gets an "ok" line, and the mail found elsewhere adds a second
    // line for the same item. That second line alone turns the status to 1.
    QTest::newRow("mail beside the empty store")
        << mail << "INBOX" << 1
        << QStringList{"ok       mail/store                 maildir://{store}: 0 messages",
                       "PROBLEM  mail/store                 maildir://{store} holds no mail, but {mbox} does: set "
                       "mail/store=mbox://{mbox} to read it"};
    // The mailbox file exists but is empty, which must not count as mail waiting.
    QTest::newRow("no mail anywhere") << QByteArray() << "INBOX" << 0
                                      << QStringList{"ok       mail/store                 maildir://{store}: 0 messages"};
    // A filter files the mail there: an empty INBOX says nothing.
    QTest::newRow("mail beside, a subfolder read")
        << mail << "Panel" << 0
        << QStringList{"ok       mail/store                 maildir://{store} folder \"Panel\": 0 messages"};
}

// The store set holds nothing while mail waits in the user's mailbox.
void tst_Check::mailElsewhere()
{
    QFETCH(QByteArray, mbox);
    QFETCH(QStringList, lines);
    QTemporaryDir dir;
    QFETCH(QString, folder);
    const QString store = dir.filePath(QStringLiteral("Maildir"));
    // The root folder and the subfolder "Panel" each need their own cur, new and tmp; in a Maildir
    // a subfolder is a directory whose name starts with a dot.
    for (const char *sub : {"/cur", "/new", "/tmp", "/.Panel/cur", "/.Panel/new", "/.Panel/tmp"})
        QVERIFY(QDir().mkpath(store + QLatin1String(sub)));
    const QString mailbox = dir.filePath(QStringLiteral("mbox"));
    QFile file(mailbox);
    // Comparing the written size also works for the row without mail, where both are 0 and an
    // empty file is left behind.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(mbox) == mbox.size());
    file.close();
    // The environment belongs to the whole process, so the old values are kept for the end of the
    // run. HOME is pointed into the temporary directory to keep the mail of whoever runs the test
    // out of the result.
    const QByteArray home = qgetenv("HOME"), mail = qgetenv("MAIL");
    qputenv("HOME", dir.filePath(QStringLiteral("home")).toUtf8());
    qputenv("MAIL", mailbox.toUtf8());
    Pty pty;
    QVERIFY(pty.isValid());
    const QString settingsFile = dir.filePath(QStringLiteral("dovrask.conf"));
    {
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("serial/port"), pty.slavePath());
        settings.setValue(QStringLiteral("mail/store"), QStringLiteral("maildir://") + store);
        settings.setValue(QStringLiteral("mail/folder"), folder);
        // The transport is a program that does nothing, so no mail server is needed here.
        settings.setValue(QStringLiteral("mail/transport"), QStringLiteral("sendmail:///bin/true"));
        settings.setValue(QStringLiteral("acknowledgment/recipient"), QStringLiteral("boss@example.org"));
    }
    QString output;
    QTextStream out(&output);
    // The status is kept and compared last: a failed comparison leaves the function at once, and
    // HOME and MAIL have to be put back before that.
    const int status = app::runCheck(QSettings(settingsFile, QSettings::IniFormat), out);
    qputenv("HOME", home);
    qputenv("MAIL", mail);
    QStringList found;
    for (const QString &line : output.split(QLatin1Char('\n')))
        if (line.mid(9).startsWith(QLatin1String("mail/store ")))
            found << line;
    for (QString &line : lines)
        line.replace(QLatin1String("{store}"), store).replace(QLatin1String("{mbox}"), mailbox);
    // Compares whole lines and their number, unlike check(): an extra mail/store line fails the
    // row.
    QCOMPARE(found, lines);
    QTEST(status, "status");
}

QTEST_GUILESS_MAIN(tst_Check)
#include "tst_check.moc"
