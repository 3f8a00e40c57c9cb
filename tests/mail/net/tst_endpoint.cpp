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
    void serverMaildir_data();
    void serverMaildir();
    void expandedPaths_data();
    void expandedPaths();
    void mailElsewhere_data();
    void mailElsewhere();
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

namespace {

const QByteArray kOneMessage = "From a@example.org Tue Dec 22 09:00:00 2026\nSubject: one\n\none\n\n";

// A Maildir or mbox at `path` as `state` says: "none", "empty" or "mail".
bool make(const QString &path, const QString &state, bool maildir)
{
    if (state == QLatin1String("none"))
        return true;
    if (maildir) {
        for (const char *sub : {"/cur", "/new", "/tmp"})
            if (!QDir().mkpath(path + QLatin1String(sub)))
                return false;
        return state == QLatin1String("empty") || writeFile(path + QStringLiteral("/new/1.M1P1.test"), kOneMessage);
    }
    return QDir().mkpath(QFileInfo(path).path())
           && writeFile(path, state == QLatin1String("empty") ? QByteArray() : kOneMessage);
}

} // namespace

void tst_Endpoint::defaultStore_data()
{
    QTest::addColumn<QString>("maildir");  // ~/Maildir: none, empty or mail
    QTest::addColumn<QString>("mail");     // $MAIL: "", "missing", or a "file" or "maildir" that is empty or holds mail
    QTest::addColumn<QString>("spool");    // the spool file: none, empty or mail; "unknown": no login name;
                                           // ", no mail server": none is installed
    QTest::addColumn<bool>("server");      // the mail server delivers to ~/Maildir
    QTest::addColumn<QString>("expected"); // {home}, {spool} and {mail} stand for the paths
    QTest::addColumn<QString>("reason");

    QTest::newRow("Maildir holds mail") << "mail" << "" << "mail" << false << "maildir://{home}/Maildir"
                                        << "reading {home}/Maildir, which holds mail";
    QTest::newRow("Maildir before $MAIL") << "mail" << "file mail" << "none" << false << "maildir://{home}/Maildir"
                                          << "which holds mail";
    // The first run of an earlier panel made ~/Maildir; the system delivers to the spool.
    QTest::newRow("empty Maildir, mail in the spool")
        << "empty" << "" << "mail" << false << "mbox://{spool}" << "reading {spool}, where this system delivers mail";
    QTest::newRow("only the spool") << "none" << "" << "mail" << false << "mbox://{spool}"
                                    << "reading {spool}, where this system delivers mail";
    QTest::newRow("$MAIL a file") << "none" << "file mail" << "mail" << false << "mbox://{mail}"
                                  << "the mailbox $MAIL names, which holds mail";
    QTest::newRow("$MAIL a Maildir") << "none" << "maildir mail" << "mail" << false << "maildir://{mail}"
                                     << "the mailbox $MAIL names, which holds mail";
    QTest::newRow("$MAIL missing, mail in the spool") << "none" << "missing" << "mail" << false << "mbox://{spool}"
                                                      << "where this system delivers";
    QTest::newRow("$MAIL empty, mail in the spool") << "none" << "file empty" << "mail" << false << "mbox://{spool}"
                                                    << "where this system delivers";
    QTest::newRow("the server delivers to the Maildir, none there yet")
        << "none" << "" << "mail" << true << "maildir://{home}/Maildir"
        << "reading {home}/Maildir, where the mail server delivers";
    // No mail anywhere yet: where it will arrive, and no Maildir made.
    QTest::newRow("nothing yet") << "none" << "" << "none" << false << "mbox://{spool}"
                                 << "reading {spool}, where this system delivers mail (nothing delivered so far)";
    QTest::newRow("nothing yet, an empty Maildir")
        << "empty" << "" << "empty" << false << "mbox://{spool}"
        << "(nothing delivered so far; {home}/Maildir holds no mail and is not read)";
    QTest::newRow("nothing yet, an empty $MAIL") << "none" << "file empty" << "none" << false << "mbox://{mail}"
                                                 << "the mailbox $MAIL names (no mail there yet)";
    QTest::newRow("nothing yet, $MAIL missing") << "none" << "missing" << "none" << false << "mbox://{spool}"
                                                << "nothing delivered so far";
    QTest::newRow("no spool known") << "none" << "" << "unknown" << false << "maildir://{home}/Maildir"
                                    << "no mail spool known";
    // Nothing said of where this system delivers when it delivers nowhere.
    QTest::newRow("nothing yet, no mail server")
        << "none" << "" << "none, no mail server" << false << "mbox://{spool}"
        << "reading {spool}, the mail spool, but no mail server is installed (no /usr/sbin/sendmail), so nothing is "
           "delivered there: install one, or set mail/store";
    QTest::newRow("mail in the spool, no mail server")
        << "none" << "" << "mail, no mail server" << false << "mbox://{spool}"
        << "reading {spool}, the mail spool, which holds mail (no mail server is installed (no /usr/sbin/sendmail): "
           "no more is delivered there)";
}

void tst_Endpoint::defaultStore()
{
    QFETCH(QString, maildir);
    QFETCH(QString, mail);
    QFETCH(QString, spool);
    QFETCH(bool, server);
    QFETCH(QString, expected);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    MailPlaces places;
    places.home = dir.filePath(QStringLiteral("home"));
    places.spool = spool == QLatin1String("unknown") ? QString() : dir.filePath(QStringLiteral("spool/alice"));
    places.mailServer = !spool.endsWith(QLatin1String(", no mail server"));
    spool = spool.section(QLatin1Char(','), 0, 0);
    if (server)
        places.serverMaildir = places.home + QStringLiteral("/Maildir");
    QVERIFY(QDir().mkpath(places.home));
    QVERIFY(make(places.home + QStringLiteral("/Maildir"), maildir, true));
    if (!places.spool.isEmpty())
        QVERIFY(make(places.spool, spool, false));
    const QString mailPath = dir.filePath(QStringLiteral("elsewhere/mail"));
    if (!mail.isEmpty()) {
        places.mailVariable = mailPath;
        const bool isMaildir = mail.startsWith(QLatin1String("maildir"));
        if (isMaildir)
            places.mailVariable += QLatin1Char('/');
        if (mail != QLatin1String("missing"))
            QVERIFY(make(mailPath, mail.section(QLatin1Char(' '), 1), isMaildir));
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
    const auto endpoint = parseStore(url, &error, nullptr, places);
    QVERIFY2(endpoint, qPrintable(error));
    QCOMPARE(endpoint->display(), url);
    // Nothing is made by the choice itself.
    QCOMPARE(QFileInfo::exists(places.home + QStringLiteral("/Maildir")), maildir != QLatin1String("none"));
    // And the store chosen is never the empty one while the other holds mail.
    QCOMPARE(mail::mailElsewhere(*endpoint, places), QString());
}

void tst_Endpoint::serverMaildir_data()
{
    QTest::addColumn<bool>("exim");        // exim4 installed
    QTest::addColumn<QByteArray>("eximSettings");
    QTest::addColumn<bool>("postfix");     // postfix installed
    QTest::addColumn<QByteArray>("postfixSettings");
    QTest::addColumn<QString>("expected"); // under the home, or empty for the spool

    QTest::newRow("no mail server") << false << QByteArray() << false << QByteArray() << "";
    QTest::newRow("exim4 to the spool, Debian's default")
        << true << QByteArray("dc_eximconfig_configtype='local'\ndc_localdelivery='mail_spool'\n") << false
        << QByteArray() << "";
    QTest::newRow("exim4 to ~/Maildir") << true << QByteArray("dc_localdelivery='maildir_home'\n") << false
                                        << QByteArray() << "/Maildir";
    QTest::newRow("exim4 settings left by a removed exim4")
        << false << QByteArray("dc_localdelivery='maildir_home'\n") << false << QByteArray() << "";
    QTest::newRow("postfix to ~/Maildir/") << false << QByteArray() << true << QByteArray("home_mailbox = Maildir/\n")
                                           << "/Maildir";
    QTest::newRow("postfix to an mbox in the home") << false << QByteArray() << true
                                                    << QByteArray("home_mailbox = Mailbox\n") << "";
    QTest::newRow("postfix, commented out") << false << QByteArray() << true
                                            << QByteArray("#home_mailbox = Maildir/\n") << "";
    QTest::newRow("postfix, the last setting counts")
        << false << QByteArray() << true << QByteArray("home_mailbox = Maildir/\nhome_mailbox=Mail/inbox/\n")
        << "/Mail/inbox";
    QTest::newRow("postfix and exim4, postfix's settings decide")
        << true << QByteArray("dc_localdelivery='maildir_home'\n") << true << QByteArray("myhostname = box\n") << "";
}

void tst_Endpoint::serverMaildir()
{
    QFETCH(bool, exim);
    QFETCH(QByteArray, eximSettings);
    QFETCH(bool, postfix);
    QFETCH(QByteArray, postfixSettings);
    QFETCH(QString, expected);
    QTemporaryDir root;
    const auto install = [&root](const char *program) {
        const QString path = root.filePath(QLatin1String(program));
        return QDir().mkpath(QFileInfo(path).path()) && writeFile(path, "#!/bin/sh\n")
               && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    const auto settings = [&root](const char *file, const QByteArray &text) {
        const QString path = root.filePath(QLatin1String(file));
        return text.isEmpty() || (QDir().mkpath(QFileInfo(path).path()) && writeFile(path, text));
    };
    QVERIFY(!exim || install("usr/sbin/exim4"));
    QVERIFY(!postfix || install("usr/sbin/postfix"));
    QVERIFY(settings("etc/exim4/update-exim4.conf.conf", eximSettings));
    QVERIFY(settings("etc/postfix/main.cf", postfixSettings));
    const QString home = QStringLiteral("/home/alice");
    QCOMPARE(mail::serverMaildir(home, root.path()), expected.isEmpty() ? QString() : home + expected);
}

void tst_Endpoint::expandedPaths_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("path");  // {home} for the home directory; empty: refused
    QTest::addColumn<QString>("error"); // the start of the refusal

    QTest::newRow("$USER") << "mbox:///var/mail/$USER" << "/var/mail/alice" << "";
    QTest::newRow("${USER}") << "mbox:///var/mail/${USER}" << "/var/mail/alice" << "";
    QTest::newRow("~") << "maildir://~/Maildir" << "{home}/Maildir" << "";
    QTest::newRow("~ alone") << "maildir://~" << "{home}" << "";
    QTest::newRow("$HOME") << "mbox://$HOME/mbox" << "{home}/mbox" << "";
    QTest::newRow("${HOME} and $USER") << "maildir://${HOME}/mail/$USER" << "{home}/mail/alice" << "";
    QTest::newRow("~ inside the path stays") << "maildir:///srv/~/Maildir" << "/srv/~/Maildir" << "";
    QTest::newRow("a $ written %24 stays") << "mbox:///srv/%24USER" << "/srv/$USER" << "";
    QTest::newRow("another variable") << "mbox:///var/mail/$LOGNAME" << ""
                                      << "mail/store: $LOGNAME is not expanded (only ~, $USER and $HOME are)";
    QTest::newRow("an unclosed brace") << "mbox:///var/mail/${USER" << "" << "mail/store: ${USER is not expanded";
    QTest::newRow("another user's ~") << "maildir://~bob/Maildir" << "" << "mail/store: ~bob is not expanded (only ~ alone";
}

void tst_Endpoint::expandedPaths()
{
    QFETCH(QString, store);
    QFETCH(QString, path);
    QFETCH(QString, error);
    MailPlaces places;
    // Characters a URL would read otherwise stay the home's own.
    places.home = QStringLiteral("/home/al ice 100%#1");
    places.login = QStringLiteral("alice");
    QString problem;
    const auto endpoint = parseStore(store, &problem, nullptr, places);
    QCOMPARE(bool(endpoint), !path.isEmpty());
    if (!endpoint) {
        QVERIFY2(problem.startsWith(error), qPrintable(problem));
        return;
    }
    QCOMPARE(endpoint->path, QString(path).replace(QStringLiteral("{home}"), places.home));
}

void tst_Endpoint::mailElsewhere_data()
{
    QTest::addColumn<QString>("store");    // {home} and {spool} stand for the paths
    QTest::addColumn<QString>("maildir");  // ~/Maildir: none, empty or mail
    QTest::addColumn<QString>("spool");    // the spool: none, empty or mail
    QTest::addColumn<bool>("server");      // the mail server delivers to ~/Maildir
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty Maildir, mail in the spool")
        << "maildir://{home}/Maildir" << "empty" << "mail" << false
        << "maildir://{home}/Maildir holds no mail, but {spool} does: set mail/store=mbox://{spool} to read it";
    QTest::newRow("missing Maildir, mail in the spool")
        << "maildir://{home}/Maildir" << "none" << "mail" << false
        << "maildir://{home}/Maildir holds no mail, but {spool} does";
    QTest::newRow("empty spool, mail in the Maildir")
        << "mbox://{spool}" << "mail" << "empty" << false
        << "mbox://{spool} holds no mail, but {home}/Maildir does: set mail/store=maildir://{home}/Maildir to read it";
    QTest::newRow("another mbox, mail in the spool") << "mbox://{home}/mbox" << "empty" << "mail" << false
                                                     << "mbox://{home}/mbox holds no mail, but {spool} does";
    QTest::newRow("the server's Maildir, older mail in the spool")
        << "maildir://{home}/Maildir" << "empty" << "mail" << true << "";
    QTest::newRow("the store holds mail") << "maildir://{home}/Maildir" << "mail" << "mail" << false << "";
    QTest::newRow("no mail anywhere") << "maildir://{home}/Maildir" << "empty" << "empty" << false << "";
    QTest::newRow("IMAP") << "imaps://me@mail.example.org" << "empty" << "mail" << false << "";
}

void tst_Endpoint::mailElsewhere()
{
    QFETCH(QString, store);
    QFETCH(QString, maildir);
    QFETCH(QString, spool);
    QFETCH(bool, server);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    MailPlaces places;
    places.home = dir.filePath(QStringLiteral("home"));
    places.spool = dir.filePath(QStringLiteral("spool/alice"));
    if (server)
        places.serverMaildir = places.home + QStringLiteral("/Maildir");
    QVERIFY(QDir().mkpath(places.home));
    QVERIFY(make(places.home + QStringLiteral("/Maildir"), maildir, true));
    QVERIFY(make(places.spool, spool, false));
    const auto fill = [&](QString text) {
        return text.replace(QStringLiteral("{home}"), places.home).replace(QStringLiteral("{spool}"), places.spool);
    };
    QString error;
    const auto endpoint = parseStore(fill(store), &error, nullptr, places);
    QVERIFY2(endpoint, qPrintable(error));
    const QString found = mail::mailElsewhere(*endpoint, places);
    QVERIFY2(expected.isEmpty() ? found.isEmpty() : found.startsWith(fill(expected)), qPrintable(found));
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
