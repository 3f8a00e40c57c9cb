// Signed commands walked by the whole panel on a Maildir and on dovecot:
// only mail signed by a pinned key commands, each refusal has its log
// line, and a restart carries out no signed command again.

#include "app/port.h"
#include "commands/signedcommands.h"
#include "mail/mailclient.h"
#include "mail/signed/gpgmeverifier.h"
#include "mail/signed/keyring.h"
#include "switching/seriallink.h"
#include "util/maillog.h"
#include "util/panel.h"
#include "util/servers.h"
#include "util/signer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <memory>

#include <unistd.h>

using namespace testutil;

namespace {

constexpr int kPollMs = 250;

enum class Store { Maildir, Imap };

class Link : public switching::SerialLink {
public:
    void open() override {}
    void writeCode(char code) override { written += code; }
    QString problem() const override { return {}; }
    QByteArray written;
};

} // namespace

Q_DECLARE_METATYPE(Store)

class tst_SignedMail : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void onlySignedMailCommands_data();
    void onlySignedMailCommands();

private:
    Signer m_signer;
    QTemporaryDir m_keyring;
    QString m_boss, m_other, m_smime, m_smimeSha256;
};

void tst_SignedMail::initTestCase()
{
    QVERIFY(m_signer.isValid());
    m_boss = m_signer.makeOpenPgpKey(QStringLiteral("Boss <boss@example.org>"), QStringLiteral("1y"), 86400);
    m_other = m_signer.makeOpenPgpKey(QStringLiteral("Other <other@example.org>"), QStringLiteral("1y"), 86400);
    m_smime = m_signer.makeCertificate(QStringLiteral("CN=Boss"), kOperatorAddress, &m_smimeSha256);
    QVERIFY(!m_boss.isEmpty() && !m_other.isEmpty() && !m_smime.isEmpty());
    for (const auto &[key, smime] : {std::pair{m_boss, false}, std::pair{m_other, false}, std::pair{m_smime, true}}) {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(m_signer.exportKey(key, smime));
        file.close();
        const mail::ImportedKey imported = mail::importKey(m_keyring.path(), file.fileName());
        QVERIFY2(imported.error.isEmpty(), qPrintable(imported.error));
    }
}

void tst_SignedMail::onlySignedMailCommands_data()
{
    QTest::addColumn<Store>("store");
    QTest::newRow("Maildir") << Store::Maildir;
    QTest::newRow("IMAP (dovecot)") << Store::Imap;
}

void tst_SignedMail::onlySignedMailCommands()
{
    QFETCH(Store, store);
    ServerRoot root;
    QVERIFY(root.isValid());
    std::unique_ptr<Dovecot> dovecot;
    mail::MailSettings settings;
    settings.address = QStringLiteral("panel@example.org");
    settings.outboxDirectory = root.filePath(QStringLiteral("outbox"));
    settings.transport = QStringLiteral("sendmail:///bin/true");
    QString maildir = root.filePath(QStringLiteral("Maildir"));
    if (store == Store::Maildir) {
        settings.store = QStringLiteral("maildir://") + maildir;
    } else {
        dovecot = std::make_unique<Dovecot>(root);
        QVERIFY(dovecot->start());
        maildir = dovecot->maildir();
        settings.store = QStringLiteral("imap://%1@127.0.0.1:%2").arg(Dovecot::kUser).arg(dovecot->imapPort());
        settings.passwordCommand = QStringLiteral("echo '%1'").arg(Dovecot::kPassword);
        settings.caFile = root.certificate();
    }
    const auto deliver = [&](const QByteArray &mail) {
        deliverToMaildir(maildir, mail, store == Store::Imap ? Dovecot::mailOwner() : nullptr);
    };
    const auto pgpMime = [&](const QString &key, const QByteArray &entity, qint64 ago) {
        return multipartSignedMail(kOperatorAddress, QStringLiteral("from the boss"), entity,
                                   m_signer.detachSign(key, entity, false, ago), false);
    };
    // Signed in this order, each a little later than the one before.
    const QByteArray good = pgpMime(m_boss, textEntity("device2 on"), 30);
    QByteArray tampered = pgpMime(m_boss, textEntity("device1 off"), 28);
    tampered.replace("device1 off", "device1 on");
    const QList<std::pair<QByteArray, QString>> mails{
        {textMail(kOperatorAddress, QStringLiteral("device1 on"), "device1 on"), QStringLiteral("no signature")},
        {good, QString()},
        {pgpMime(m_other, textEntity("device3 on"), 29), QStringLiteral("not in commands/signed_by")},
        {tampered, QStringLiteral("bad signature")},
        {good, QStringLiteral("replayed")},
        {pgpMime(m_boss, textEntity("device4 on"), 7200), QStringLiteral("too old")},
        {multipartSignedMail(kOperatorAddress, QStringLiteral("x"), textEntity("device3 on"),
                             m_signer.detachSign(m_smime, textEntity("device3 on"), true, 20), true),
         QString()},
        {textMail(kOperatorAddress, QStringLiteral("x"), m_signer.clearsign(m_boss, "device4 on\n", 10)), QString()},
        {pgpMime(m_boss, textEntity("hello"), 5).replace("Subject: from the boss", "Subject: device1 on"),
         QStringLiteral("not in the signed part")},
    };
    for (const auto &mail : mails)
        deliver(mail.first);
    const QString state = root.filePath(QStringLiteral("newest-signed-command"));
    const auto policy = [&] {
        return std::make_shared<commands::SignedCommands>(QStringList{m_boss, m_smimeSha256}, 3600, state);
    };
    settings.verifier = std::make_shared<mail::GpgmeVerifier>(m_keyring.path(), settings.timeoutMs);
    {
        const testutil::MailLog log("dovrask.commands");
        Link link;
        RealPanel panel(link, settings, app::PortTimings{0, kPollMs, 45000}, mail::StartAt::First, policy());
        panel.port->load();
        QVERIFY(QTest::qWaitFor([&] { return panel.port->messageCounter() == mails.size(); }, 30000));
        QTest::qWait(2 * kPollMs);
        qInfo().noquote() << "codes" << link.written << "log" << log.warnings();
        // The good PGP/MIME, S/MIME and clearsigned commands, nothing else.
        QCOMPARE(link.written, QByteArray("bcd"));
        for (const auto &mail : mails) {
            if (mail.second.isEmpty())
                continue;
            QVERIFY2(!log.warnings().filter(mail.second).isEmpty(), qPrintable(mail.second));
        }
    }
    // Started again on the same inbox, from its first message: every signed
    // command is a replay now.
    const testutil::MailLog log("dovrask.commands");
    Link link;
    RealPanel panel(link, settings, app::PortTimings{0, kPollMs, 45000}, mail::StartAt::First, policy());
    panel.port->load();
    QVERIFY(QTest::qWaitFor([&] { return panel.port->messageCounter() == mails.size(); }, 30000));
    QTest::qWait(2 * kPollMs);
    QCOMPARE(link.written, QByteArray());
    QVERIFY2(log.warnings().filter(QStringLiteral("replayed")).size() >= 3, qPrintable(log.warnings().join('\n')));
}

QTEST_MAIN(tst_SignedMail)
#include "tst_signedmail.moc"
