// Where mail is read from and sent through, as the settings name it: the
// URLs of mail/store and mail/transport, and the store chosen when none is set.

#include "mail/net/endpoint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace mail;

namespace {

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

} // namespace

class tst_Endpoint : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void urls_data();
    void urls();
    void mboxUrls_data();
    void mboxUrls();
    void defaultStore_data();
    void defaultStore();
    void defaultStoreInAnOddlyNamedHome();
};

void tst_Endpoint::urls_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("startTls");
    QTest::addColumn<QString>("display");
    QTest::newRow("imap far") << "imap://me@mail.example.org:143" << true << true << "imap://me@mail.example.org:143/";
    QTest::newRow("imap loopback") << "imap://me@127.0.0.1:1143" << true << false << "imap://me@127.0.0.1:1143/";
    QTest::newRow("imap localhost") << "imap://me@localhost" << true << false << "imap://me@localhost/";
    QTest::newRow("imaps") << "imaps://me@mail.example.org" << true << false << "imaps://me@mail.example.org/";
    QTest::newRow("maildir") << "maildir:///home/me/Maildir" << true << false << "maildir:///home/me/Maildir";
    QTest::newRow("password refused") << "imap://me:secret@mail.example.org" << false << false << "";
    QTest::newRow("relative maildir") << "maildir://Maildir" << false << false << "";
    QTest::newRow("unknown scheme") << "pop3://me@mail.example.org" << false << false << "";
    QTest::newRow("no host") << "imaps://" << false << false << "";
    QTest::newRow("address as the user")
        << "imaps://panel@example.com@outlook.office365.com:993" << true << false
        << "imaps://panel@example.com@outlook.office365.com:993/";
    QTest::newRow("two @ in the user") << "imap://a@b@c@mail.example.org" << true << true
                                       << "imap://a@b@c@mail.example.org/";
    QTest::newRow("maildir with two slashes") << "maildir://home/me/Maildir" << false << false << "";
    // It goes into a command line: a line break there would send a command of its own.
    QTest::newRow("line break in the user") << "imap://me%0D%0Aa1%20LOGOUT@mail.example.org" << false << false << "";
    QTest::newRow("NUL in the user") << "imap://me%00@mail.example.org" << false << false << "";
    QTest::newRow("address as the user, encoded")
        << "imaps://panel%40example.com@outlook.office365.com:993" << true << false
        << "imaps://panel@example.com@outlook.office365.com:993/";
    QTest::newRow("an @ in the path is not the user's")
        << "maildir:///home/me/mail@home/Maildir" << true << false << "maildir:///home/me/mail@home/Maildir";
}

void tst_Endpoint::urls()
{
    QFETCH(QString, store);
    QFETCH(bool, valid);
    QString error;
    const auto endpoint = parseStore(store, &error);
    QCOMPARE(bool(endpoint), valid);
    if (!valid) {
        QVERIFY(error.startsWith(QStringLiteral("mail/store: ")));
        QVERIFY(!error.contains(QStringLiteral("secret")));
        return;
    }
    QTEST(endpoint->requiresStartTls(), "startTls");
    QTEST(endpoint->display(), "display");
    QVERIFY(!endpoint->serviceUrl().contains(QLatin1Char('@')));
    if (endpoint->kind != Endpoint::Kind::Maildir)
        QCOMPARE(endpoint->user, store.contains(QLatin1String("panel")) ? QStringLiteral("panel@example.com")
                                 : store.contains(QLatin1String("a@b@c")) ? QStringLiteral("a@b@c")
                                                                          : QStringLiteral("me"));

    const auto sendmail = parseTransport(QString(), &error);
    QVERIFY(sendmail && sendmail->kind == Endpoint::Kind::Sendmail);
    QCOMPARE(sendmail->path, QStringLiteral("/usr/sbin/sendmail"));
    QVERIFY(!parseTransport(QStringLiteral("smtp://me:pw@smtp.example.org"), &error));
    QVERIFY(error.contains(QStringLiteral("mail/password_command")));
}


void tst_Endpoint::mboxUrls_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("display"); // empty: refused
    QTest::newRow("spool") << "mbox:///var/mail/alice"
                           << "mbox:///var/mail/alice";
    QTest::newRow("trimmed") << "  mbox:///home/alice/mbox "
                             << "mbox:///home/alice/mbox";
    QTest::newRow("relative") << "mbox://mail/alice"
                              << "";
    QTest::newRow("no path") << "mbox://"
                             << "";
}

void tst_Endpoint::mboxUrls()
{
    QFETCH(QString, store);
    QFETCH(QString, display);
    QString error;
    const auto endpoint = parseStore(store, &error);
    QCOMPARE(bool(endpoint), !display.isEmpty());
    if (!endpoint) {
        QVERIFY2(error.startsWith(QStringLiteral("mail/store: ")), qPrintable(error));
        return;
    }
    QCOMPARE(endpoint->kind, Endpoint::Kind::Mbox);
    QCOMPARE(endpoint->display(), display);
    QVERIFY(!endpoint->usesTls());
}

void tst_Endpoint::defaultStore_data()
{
    QTest::addColumn<bool>("maildir");     // ~/Maildir exists
    QTest::addColumn<QString>("mail");     // $MAIL: "", "file", "maildir" or "missing"
    QTest::addColumn<bool>("spool");       // the spool file exists
    QTest::addColumn<QString>("expected"); // {home}, {spool} and {mail} stand for the paths
    QTest::addColumn<QString>("reason");

    QTest::newRow("Maildir there") << true << "" << true << "maildir://{home}/Maildir"
                                   << "reading {home}/Maildir, which is there";
    QTest::newRow("Maildir before $MAIL") << true << "file" << false << "maildir://{home}/Maildir"
                                          << "which is there";
    QTest::newRow("only the spool") << false << "" << true << "mbox://{spool}"
                                    << "reading {spool}, where this system delivers mail (no {home}/Maildir)";
    QTest::newRow("$MAIL a file") << false << "file" << true << "mbox://{mail}"
                                  << "the mailbox $MAIL names";
    QTest::newRow("$MAIL a Maildir") << false << "maildir" << true << "maildir://{mail}"
                                     << "the Maildir $MAIL names";
    QTest::newRow("$MAIL missing, spool there") << false << "missing" << true << "mbox://{spool}"
                                                << "where this system delivers";
    QTest::newRow("neither") << false << "" << false << "maildir://{home}/Maildir"
                             << "making {home}/Maildir (no mail delivered to {spool} so far)";
    QTest::newRow("neither, $MAIL missing") << false << "missing" << false << "maildir://{home}/Maildir"
                                            << "making";
}

void tst_Endpoint::defaultStore()
{
    QFETCH(bool, maildir);
    QFETCH(QString, mail);
    QFETCH(bool, spool);
    QFETCH(QString, expected);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    MailPlaces places;
    places.home = dir.filePath(QStringLiteral("home"));
    places.spool = dir.filePath(QStringLiteral("spool/alice"));
    QVERIFY(QDir().mkpath(places.home));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("spool"))));
    if (maildir)
        QVERIFY(QDir().mkpath(places.home + QStringLiteral("/Maildir/new")));
    if (spool)
        QVERIFY(writeFile(places.spool, "From a@example.org Tue Dec 22 09:00:00 2026\nSubject: one\n\none\n\n"));
    const QString mailPath = dir.filePath(QStringLiteral("elsewhere/mail"));
    if (!mail.isEmpty())
        places.mailVariable = mailPath;
    if (mail == QLatin1String("file")) {
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(writeFile(mailPath, QByteArray()));
    } else if (mail == QLatin1String("maildir")) {
        QVERIFY(QDir().mkpath(mailPath + QStringLiteral("/new")));
        places.mailVariable += QLatin1Char('/');
    }
    const auto fill = [&](QString text) {
        return text.replace(QStringLiteral("{home}"), places.home)
            .replace(QStringLiteral("{spool}"), places.spool)
            .replace(QStringLiteral("{mail}"), mailPath);
    };
    QString why;
    const QString url = mail::defaultStore(&why, places);
    QCOMPARE(url, fill(expected));
    QVERIFY2(why.startsWith(QStringLiteral("mail/store not set: ")) && why.contains(fill(reason)), qPrintable(why));
    QString error;
    const auto endpoint = parseStore(url, &error);
    QVERIFY2(endpoint, qPrintable(error));
    QCOMPARE(endpoint->display(), url);
    // Nothing is made by the choice itself.
    QCOMPARE(QFileInfo::exists(places.home + QStringLiteral("/Maildir")), maildir);
}

// Whatever the home directory is called, the store chosen is in it.
void tst_Endpoint::defaultStoreInAnOddlyNamedHome()
{
    QTemporaryDir dir;
    MailPlaces places;
    places.home = dir.filePath(QStringLiteral("my home 100%#1"));
    QVERIFY(QDir().mkpath(places.home + QStringLiteral("/Maildir/new")));
    QString error;
    const auto endpoint = parseStore(mail::defaultStore(nullptr, places), &error);
    QVERIFY2(endpoint, qPrintable(error));
    QCOMPARE(endpoint->kind, Endpoint::Kind::Maildir);
    QCOMPARE(endpoint->path, places.home + QStringLiteral("/Maildir"));
}

QTEST_APPLESS_MAIN(tst_Endpoint)
#include "tst_endpoint.moc"
