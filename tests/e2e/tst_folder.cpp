// Commands read from a folder of the user's choice, on real dovecot and on
// a Maildir with Maildir++ subfolders: only that folder's mail is obeyed, a
// missing folder is named with those that are there, and a folder deleted
// and made anew under the walk loses nothing and repeats nothing.

#include "app/check.h"
#include "util/commandmail.h"
#include "util/fakes.h"
#include "util/maillog.h"
#include "util/panel.h"
#include "util/pty.h"
#include "util/quickmailsettings.h"
#include "util/servers.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSettings>
#include <QTest>
#include <QTextStream>

#include <memory>

#include <unistd.h>

using namespace testutil;

namespace {

constexpr int kPollMs = 200;
// DovecotUnderInbox keeps the user's folders under "INBOX.", as courier
// and cyrus do.
enum class Kind { Dovecot, DovecotUnderInbox, Maildir };

// A store with folders, changed as the user's mail program changes it:
// dovecot through IMAP, the Maildir by its directories.
class Store {
public:
    explicit Store(Kind kind) : m_kind(kind) {}

    bool start()
    {
        if (!m_root.isValid())
            return false;
        if (m_kind != Kind::Maildir) {
            m_dovecot = std::make_unique<Dovecot>(m_root, m_kind == Kind::Dovecot ? QString() : QStringLiteral("INBOX."));
            return m_dovecot->start();
        }
        return makeMaildir(maildir());
    }

    mail::MailSettings settings(const QString &folder) const
    {
        mail::MailSettings settings = quickMailSettings(m_root.filePath(QStringLiteral("outbox")), 5000);
        settings.folder = folder;
        settings.transport = QStringLiteral("sendmail:///bin/true");
        settings.store = storeUrl();
        if (m_dovecot) {
            settings.passwordCommand = QStringLiteral("echo '%1'").arg(Dovecot::kPassword);
            settings.caFile = m_root.certificate();
        }
        return settings;
    }

    QString storeUrl() const
    {
        return m_dovecot
                   ? QStringLiteral("imap://%1@127.0.0.1:%2").arg(Dovecot::kUser).arg(m_dovecot->imapPort())
                   : QStringLiteral("maildir://") + maildir();
    }

    // `onServer` is the folder's name as the server and its files hold it:
    // levels joined with dots, in modified UTF-7.
    bool create(const QByteArray &onServer)
    {
        if (m_dovecot)
            return m_dovecot->imap({"CREATE \"" + onServer + '"'});
        return makeMaildir(folderPath(onServer));
    }
    bool remove(const QByteArray &onServer)
    {
        if (m_dovecot)
            return m_dovecot->imap({"DELETE \"" + onServer + '"'});
        return QDir(folderPath(onServer)).removeRecursively();
    }
    bool rename(const QByteArray &from, const QByteArray &to)
    {
        if (m_dovecot)
            return m_dovecot->imap({"RENAME \"" + from + "\" \"" + to + '"'});
        return QDir().rename(folderPath(from), folderPath(to));
    }
    // As a delivery agent writes it. An empty folder name is INBOX.
    void deliver(const QByteArray &onServer, const QByteArray &message)
    {
        deliverToMaildir(onServer.isEmpty() ? maildir() : folderPath(onServer), message,
                         m_dovecot ? Dovecot::mailOwner() : nullptr);
    }

private:
    QString maildir() const
    {
        return m_dovecot ? m_dovecot->maildir() : m_root.filePath(QStringLiteral("Maildir"));
    }
    QString folderPath(const QByteArray &onServer) const
    {
        const QByteArray prefix = m_kind == Kind::DovecotUnderInbox ? "INBOX." : "";
        return maildir() + QStringLiteral("/.") + QString::fromLatin1(onServer.mid(prefix.size()));
    }
    static bool makeMaildir(const QString &path)
    {
        for (const char *sub : {"/cur", "/new", "/tmp"})
            if (!QDir().mkpath(path + QLatin1String(sub)))
                return false;
        return true;
    }

    Kind m_kind;
    ServerRoot m_root;
    std::unique_ptr<Dovecot> m_dovecot;
};

// The panel on one folder of a store, with what it told the user.
struct Rig {
    explicit Rig(Kind kind) : store(kind) {}

    void load(const QString &folder)
    {
        mail::MailSettings settings = store.settings(folder);
        settings.problemListener = [this](mail::MailArea area, const QString &problem) {
            if (area != mail::MailArea::Store)
                return;
            const QMutexLocker lock(&toldMutex);
            told << (problem.isEmpty() ? QStringLiteral("over") : problem);
        };
        panel = std::make_unique<RealPanel>(link, settings, app::PortTimings{0, kPollMs, 45000});
        panel->port->load();
    }
    // The next command of kCommands, into a folder (empty: INBOX).
    void deliverCommand(const QByteArray &onServer)
    {
        store.deliver(onServer, commandMail(kCommands[sent++ % kCommands.size()]));
    }
    // A command that must not be carried out: the codes would tell.
    void deliverStray(const QByteArray &onServer)
    {
        store.deliver(onServer, commandMail(QStringLiteral("device4 on")));
    }
    // The codes written are `expected`, and stay so for a few ticks more.
    bool wrote(const QByteArray &expected, int timeoutMs = 15000)
    {
        return link.cameToWrite(expected, timeoutMs, 4 * kPollMs);
    }
    QByteArray why(const QByteArray &expected) const { return "codes written " + link.written + ", expected " + expected; }
    QStringList toldUser()
    {
        const QMutexLocker lock(&toldMutex);
        return told;
    }

    Store store;
    RecordingLink link;
    std::unique_ptr<RealPanel> panel;
    QMutex toldMutex;
    QStringList told;
    int sent = 0;
};

} // namespace

Q_DECLARE_METATYPE(Kind)

class tst_Folder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void onlyItsFolderCommands_data();
    void onlyItsFolderCommands();
    void checkNamesTheFolders_data();
    void checkNamesTheFolders();
    void missingToldWithTheNearest_data();
    void missingToldWithTheNearest();
    void deletedAndMadeAnew_data();
    void deletedAndMadeAnew();
};

void tst_Folder::onlyItsFolderCommands_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("folder");     // as the user names it
    QTest::addColumn<QByteArray>("onServer"); // as the server holds it
    for (const Kind kind : {Kind::Dovecot, Kind::DovecotUnderInbox, Kind::Maildir}) {
        const QByteArray store = kind == Kind::Dovecot             ? "dovecot: "
                                 : kind == Kind::DovecotUnderInbox ? "dovecot, folders under INBOX.: "
                                                                   : "Maildir++: ";
        const QByteArray prefix = kind == Kind::DovecotUnderInbox ? "INBOX." : "";
        QTest::newRow(store + "Panel") << kind << "Panel" << prefix + "Panel";
        // dovecot's separator is ".", as Maildir++'s.
        QTest::newRow(store + "Commands/Panel") << kind << "Commands/Panel" << prefix + "Commands.Panel";
        QTest::newRow(store + "Geräte/Schalter") << kind << "Geräte/Schalter" << prefix + "Ger&AOQ-te.Schalter";
        // dovecot lists them unquoted: '[' and ']' may stand in an atom.
        QTest::newRow(store + "Work]") << kind << "Work]" << prefix + "Work]";
        QTest::newRow(store + "[Work") << kind << "[Work" << prefix + "[Work";
    }
    QTest::newRow("dovecot, folders under INBOX.: INBOX/Panel, as a server lists it")
        << Kind::DovecotUnderInbox << "INBOX/Panel" << QByteArray("INBOX.Panel");
}

void tst_Folder::onlyItsFolderCommands()
{
    QFETCH(Kind, kind);
    QFETCH(QString, folder);
    QFETCH(QByteArray, onServer);
    Rig rig(kind);
    QVERIFY(rig.store.start());
    QVERIFY(rig.store.create(onServer));
    rig.deliverStray({});
    rig.deliverCommand(onServer);
    rig.load(folder);
    QVERIFY2(rig.wrote(codes(1)), rig.why(codes(1)));
    // The walk goes on in the folder, and INBOX stays unread.
    rig.deliverStray({});
    rig.deliverCommand(onServer);
    QVERIFY2(rig.wrote(codes(2)), rig.why(codes(2)));
    QCOMPARE(rig.toldUser(), QStringList());
}

void tst_Folder::checkNamesTheFolders_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line"); // mail/store's, STORE for the store's URL
    QTest::addColumn<bool>("storeThere");
    // Made on the server; the last one gets two messages.
    QTest::addColumn<QByteArrayList>("folders");
    const QByteArrayList folders{"Panels", "Archive", "Ger&AOQ-te.Schalter", "Commands.Panel"};
    // Unlike INBOX, a subfolder is not made at start.
    QTest::newRow("Maildir++: no Maildir at all")
        << Kind::Maildir << "Panel" << 1
        << QStringLiteral("PROBLEM  mail/store                 STORE: folder \"Panel\" is not in MAILDIR; its folders, "
                          "the nearest first: \"INBOX\"")
        << false << QByteArrayList{};
    for (const Kind kind : {Kind::Dovecot, Kind::Maildir}) {
        const QByteArray store = kind == Kind::Dovecot ? "dovecot: " : "Maildir++: ";
        const QString where = kind == Kind::Dovecot ? QStringLiteral("on 127.0.0.1") : QStringLiteral("in MAILDIR");
        QTest::newRow(store + "there, with its count")
            << kind << "Commands/Panel" << 0
            << QStringLiteral("ok       mail/store                 STORE folder \"Commands/Panel\": ")
                   + (kind == Kind::Dovecot ? QStringLiteral("signed in as panel with PLAIN, 2 messages")
                                            : QStringLiteral("2 messages"))
            << true << folders;
        QTest::newRow(store + "missing, the nearest first")
            << kind << "Panel" << 1
            << QStringLiteral("PROBLEM  mail/store                 STORE: folder \"Panel\" is not %1; its folders, "
                              "the nearest first: \"Panels\", \"INBOX\", \"Archive\", \"Commands/Panel\", "
                              "\"Geräte/Schalter\"")
                   .arg(where)
            << true << folders;
        QTest::newRow(store + "missing, names with ] and [ among the nearest")
            << kind << "Work" << 1
            << QStringLiteral("PROBLEM  mail/store                 STORE: folder \"Work\" is not %1; its folders, "
                              "the nearest first: \"Work]\", \"Work[s\", \"INBOX\", \"Archive\"")
                   .arg(where)
            << true << QByteArrayList{"Archive", "Work[s", "Work]"};
        QTest::newRow(store + "a name with ], there")
            << kind << "Work]" << 0
            << QStringLiteral("ok       mail/store                 STORE folder \"Work]\": ")
                   + (kind == Kind::Dovecot ? QStringLiteral("signed in as panel with PLAIN, 2 messages")
                                            : QStringLiteral("2 messages"))
            << true << QByteArrayList{"Archive", "Work]"};
    }
}

// `dovrask --check` on a store with folders.
void tst_Folder::checkNamesTheFolders()
{
    QFETCH(Kind, kind);
    QFETCH(QString, folder);
    QFETCH(QString, line);
    QFETCH(bool, storeThere);
    QFETCH(QByteArrayList, folders);
    Store store(kind);
    QVERIFY(store.start());
    const QString url = store.storeUrl();
    const QString maildir = url.mid(int(qstrlen("maildir://")));
    if (storeThere) {
        for (const QByteArray &name : std::as_const(folders))
            QVERIFY(store.create(name));
        for (int i = 0; i < 2; ++i)
            store.deliver(folders.constLast(), commandMail(QStringLiteral("status")));
    } else {
        QVERIFY(QDir(maildir).removeRecursively());
    }
    Pty pty;
    QVERIFY(pty.isValid());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("dovrask.conf"));
    const mail::MailSettings settings = store.settings(folder);
    {
        QSettings ini(file, QSettings::IniFormat);
        ini.setValue(QStringLiteral("serial/port"), pty.slavePath());
        ini.setValue(QStringLiteral("mail/store"), settings.store);
        ini.setValue(QStringLiteral("mail/folder"), folder);
        ini.setValue(QStringLiteral("mail/transport"), settings.transport);
        if (!settings.passwordCommand.isEmpty()) {
            ini.setValue(QStringLiteral("mail/password_command"), settings.passwordCommand);
            ini.setValue(QStringLiteral("mail/ca_file"), settings.caFile);
        }
        ini.setValue(QStringLiteral("acknowledgment/recipient"), kOperatorAddress);
    }
    QString output;
    QTextStream out(&output);
    const QSettings ini(file, QSettings::IniFormat);
    QTEST(app::runCheck(ini, out), "status");
    line.replace(QLatin1String("STORE"), url.startsWith(QLatin1String("imap")) ? url + QLatin1Char('/') : url)
        .replace(QLatin1String("MAILDIR"), maildir);
    const QStringList lines = output.split(QLatin1Char('\n'));
    QVERIFY2(lines.contains(line), qPrintable(output + QStringLiteral("\nexpected: ") + line));
}
void tst_Folder::missingToldWithTheNearest_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("dovecot") << Kind::Dovecot;
    QTest::newRow("Maildir++") << Kind::Maildir;
}

// The running panel on a folder that is not there tells the user so, with
// the names near it, one that dovecot lists unquoted ("Work]") among them.
void tst_Folder::missingToldWithTheNearest()
{
    QFETCH(Kind, kind);
    Rig rig(kind);
    QVERIFY(rig.store.start());
    QVERIFY(rig.store.create("Work]"));
    rig.deliverStray("Work]");
    rig.load(QStringLiteral("Work"));
    QVERIFY(QTest::qWaitFor([&] { return !rig.toldUser().isEmpty(); }, 10000));
    const QString told = rig.toldUser().constFirst();
    QVERIFY2(told.contains(QLatin1String("folder \"Work\" is not")) && told.contains(QLatin1String("\"Work]\"")),
             qPrintable(told));
    QTest::qWait(4 * kPollMs);
    QCOMPARE(rig.toldUser().size(), 1);
    QCOMPARE(rig.link.written, QByteArray());
}

void tst_Folder::deletedAndMadeAnew_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("renamedTo"); // empty: deleted
    QTest::addColumn<bool>("madeWithMail");   // made anew with a command in it, as a filter does
    for (const Kind kind : {Kind::Dovecot, Kind::Maildir}) {
        const QByteArray store = kind == Kind::Dovecot ? "dovecot: " : "Maildir++: ";
        QTest::newRow(store + "deleted, made anew, then a command") << kind << QByteArray() << false;
        QTest::newRow(store + "deleted, made anew with a command in it") << kind << QByteArray() << true;
        QTest::newRow(store + "renamed, made anew, then a command") << kind << QByteArray("Old") << false;
    }
}

// The user deletes or renames the folder in their mail program, then makes
// it again.
void tst_Folder::deletedAndMadeAnew()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, renamedTo);
    QFETCH(bool, madeWithMail);
    MailLog log;
    Rig rig(kind);
    QVERIFY(rig.store.start());
    QVERIFY(rig.store.create("Panel"));
    rig.deliverCommand("Panel");
    rig.deliverCommand("Panel");
    rig.load(QStringLiteral("Panel"));
    QVERIFY2(rig.wrote(codes(2)), rig.why(codes(2)));

    QVERIFY(renamedTo.isEmpty() ? rig.store.remove("Panel") : rig.store.rename("Panel", renamedTo));
    const auto missingLines = [&log] {
        return log.warnings().filter(QStringLiteral("folder \"Panel\" is not")).size();
    };
    QVERIFY2(QTest::qWaitFor([&] { return missingLines() > 0; }, 10000), qPrintable(log.lines().join('\n')));
    if (madeWithMail) {
        // Before the panel looks again.
        QVERIFY(rig.store.create("Panel"));
        rig.deliverCommand("Panel");
    } else {
        // Retried with growing pauses, and neither INBOX nor another folder
        // read meanwhile, the renamed one included.
        rig.deliverStray({});
        const QByteArray elsewhere = renamedTo.isEmpty() ? QByteArray("Elsewhere") : renamedTo;
        if (renamedTo.isEmpty())
            QVERIFY(rig.store.create(elsewhere));
        rig.deliverStray(elsewhere);
        QTest::qWait(1500);
        QCOMPARE(rig.link.written, codes(2));
        QVERIFY(rig.store.create("Panel"));
        QVERIFY(QTest::qWaitFor([&] { return log.lines().filter(QStringLiteral("folder \"Panel\" open")).size() == 2; },
                                10000));
        rig.deliverCommand("Panel");
    }
    QVERIFY2(rig.wrote(codes(3)), rig.why(codes(3)));
    // One line however often it was retried, and the user told once and told it is over.
    QCOMPARE(missingLines(), 1);
    const QStringList told = rig.toldUser();
    QCOMPARE(told.size(), 2);
    QVERIFY2(told[0].contains(QLatin1String("folder \"Panel\" is not")), qPrintable(told[0]));
    QCOMPARE(told[1], QStringLiteral("over"));
    // The walk goes on in the folder made anew.
    rig.deliverCommand("Panel");
    QVERIFY2(rig.wrote(codes(4)), rig.why(codes(4)));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    tst_Folder test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_folder.moc"
