// Signed mail as mail programs write it, checked by GnuPG on the panel's
// own keyring and judged as the commands judge it: what is carried out,
// and why the rest is refused.

#include "commands/signedcommands.h"
#include "mail/net/mailconnection.h"
#include "mail/signed/gpgmeverifier.h"
#include "mail/signed/keyring.h"
#include "util/signer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include <unistd.h>

using namespace mail;
using testutil::Signer;

namespace {

const QString kBoss = QStringLiteral("boss@example.org");
constexpr int kTimeoutMs = 15000;

// The processes of this process group whose command line names `program`.
int childrenRunning(const QString &program)
{
    int count = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!command.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const bool mine = line.mid(line.lastIndexOf(')') + 2).split(' ').value(2) == QByteArray::number(getpgrp());
        if (mine && command.readAll().contains(QFile::encodeName(program)))
            ++count;
    }
    return count;
}

QByteArray lfOnly(QByteArray mail)
{
    return mail.replace("\r\n", "\n");
}

} // namespace

class tst_SignatureVerifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void judged_data();
    void judged();
    void replayedAcrossRestart();
    void importAndDescribe();
    void hungHelperIsEnded();
    void stopEndsTheCheck();

private:
    QByteArray pgpMime(const QString &fingerprint, const QByteArray &entity, qint64 ago = 0) const
    {
        return testutil::multipartSignedMail(kBoss, QStringLiteral("signed"), entity,
                                             m_signer.detachSign(fingerprint, entity, false, ago), false);
    }
    commands::SignedVerdict judge(const QByteArray &mail, const QString &stateFile = {}, SignatureFacts *facts = nullptr)
    {
        GpgmeVerifier verifier(m_keyring.path(), kTimeoutMs);
        const Cancellation stop;
        const SignatureFacts found = verifier.verify(mail.toStdString(), stop);
        if (facts)
            *facts = found;
        const commands::SignedCommands policy({m_boss, m_smimeSha256, m_expired, m_revoked, m_unknown, m_oldSmimeSha256},
                                              commands::SignedCommands::kDefaultMaxAgeSeconds, stateFile);
        return policy.judge(&found);
    }

    Signer m_signer;
    QTemporaryDir m_keyring;
    QByteArray m_revokedMail, m_oldSmimeMail;
    QString m_oldSmime, m_oldSmimeSha256;
    QString m_boss, m_other, m_unknown, m_expired, m_revoked, m_smime, m_smimeSha256;
};

void tst_SignatureVerifier::initTestCase()
{
    QVERIFY(m_signer.isValid());
    // Made a day ago, so that it can have signed two hours ago.
    m_boss = m_signer.makeOpenPgpKey(QStringLiteral("Boss <boss@example.org>"), QStringLiteral("1y"), 86400);
    m_other = m_signer.makeOpenPgpKey(QStringLiteral("Other <other@example.org>"));
    m_unknown = m_signer.makeOpenPgpKey(QStringLiteral("Stranger <stranger@example.net>"));
    // Made three days ago for a day: expired since.
    m_expired = m_signer.makeOpenPgpKey(QStringLiteral("Old <old@example.org>"), QStringLiteral("1d"), 3 * 86400);
    m_revoked = m_signer.makeOpenPgpKey(QStringLiteral("Lost <lost@example.org>"));
    m_smime = m_signer.makeCertificate(QStringLiteral("CN=Boss,O=Example"), kBoss, &m_smimeSha256);
    // Good from 2020 for a year, and signed with then.
    m_oldSmime = m_signer.makeCertificate(QStringLiteral("CN=Old Boss"), QStringLiteral("old@example.org"), &m_oldSmimeSha256,
                                          QStringLiteral("2021-01-01 00:00:00"));
    const qint64 sinceMid2020 = QDateTime::currentSecsSinceEpoch() - QDateTime(QDate(2020, 6, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    m_oldSmimeMail = testutil::multipartSignedMail(kBoss, QStringLiteral("signed"), testutil::textEntity("device1 on"),
                                                   m_signer.detachSign(m_oldSmime, testutil::textEntity("device1 on"), true,
                                                                       sinceMid2020),
                                                   true);
    for (const QString &key : {m_boss, m_other, m_unknown, m_expired, m_revoked, m_smime, m_oldSmime})
        QVERIFY2(!key.isEmpty(), "a key was not made");
    // Signed while it was good; revoked since.
    m_revokedMail = pgpMime(m_revoked, testutil::textEntity("device1 on"));
    QVERIFY(m_signer.revoke(m_revoked));
    QString error;
    QVERIFY2(prepareKeyring(m_keyring.path(), &error), qPrintable(error));
    // The panel's keyring holds every key but the stranger's.
    for (const auto &[key, smime] : {std::pair{m_boss, false}, std::pair{m_other, false}, std::pair{m_expired, false},
                                     std::pair{m_revoked, false}, std::pair{m_smime, true}, std::pair{m_oldSmime, true}}) {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(m_signer.exportKey(key, smime));
        file.close();
        const ImportedKey imported = importKey(m_keyring.path(), file.fileName());
        QVERIFY2(imported.error.isEmpty(), qPrintable(imported.error));
    }
}

void tst_SignatureVerifier::judged_data()
{
    QTest::addColumn<QByteArray>("mail");
    QTest::addColumn<QString>("refusal"); // empty: it commands
    QTest::addColumn<QString>("subject"); // the signed texts of one that commands
    QTest::addColumn<QString>("body");

    const QByteArray entity = testutil::textEntity("device1 on");
    QTest::newRow("PGP/MIME") << pgpMime(m_boss, entity) << "" << "" << "device1 on";
    QTest::newRow("PGP/MIME stored with LF line ends") << lfOnly(pgpMime(m_boss, entity)) << "" << "" << "device1 on";
    QTest::newRow("PGP/MIME, protected subject")
        << pgpMime(m_boss, testutil::textEntity("hello", QStringLiteral("device2 on"))) << "" << "device2 on" << "hello";
    const QByteArray tb = "Content-Type: multipart/mixed; boundary=\"------------MIXED\";\r\n protected-headers=\"v1\"\r\n"
                          "Subject: device4 off\r\nFrom: Boss <boss@example.org>\r\n\r\n--------------MIXED\r\n"
                          "Content-Type: text/plain; charset=UTF-8; format=flowed\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                          "sent from the office\r\n\r\n--------------MIXED--\r\n";
    QTest::newRow("PGP/MIME as Thunderbird, headers protected")
        << pgpMime(m_boss, tb) << "" << "device4 off" << "sent from the office\r\n";
    QTest::newRow("S/MIME")
        << testutil::multipartSignedMail(kBoss, QStringLiteral("signed"), entity,
                                         m_signer.detachSign(m_smime, entity, true), true)
        << "" << "" << "device1 on";
    QTest::newRow("S/MIME opaque signed-data")
        << testutil::opaqueSignedMail(kBoss, QStringLiteral("signed"),
                                      m_signer.opaqueSign(m_smime, testutil::textEntity("device3 off")))
        << "" << "" << "device3 off";
    const QByteArray clearsigned = m_signer.clearsign(m_boss, "device3 on\n");
    QTest::newRow("clearsigned") << testutil::textMail(kBoss, QStringLiteral("x"), clearsigned) << "" << ""
                                 << "device3 on";
    QTest::newRow("clearsigned, text around it")
        << testutil::textMail(kBoss, QStringLiteral("x"), "device2 off\r\n" + clearsigned + "device4 on\r\n")
        << "" << "" << "device3 on";

    QTest::newRow("unsigned from the boss")
        << testutil::textMail(kBoss, QStringLiteral("device1 on"), "device1 on") << "no signature" << "" << "";
    QTest::newRow("another key of the keyring") << pgpMime(m_other, entity) << "not in commands/signed_by" << "" << "";
    QTest::newRow("a key not in the keyring") << pgpMime(m_unknown, entity) << "not in the panel's keyring" << "" << "";
    QByteArray tampered = pgpMime(m_boss, testutil::textEntity("device1 off"));
    tampered.replace("device1 off", "device1 on!");
    QTest::newRow("tampered body") << tampered << "bad signature" << "" << "";
    QByteArray tamperedClear = testutil::textMail(kBoss, QStringLiteral("x"), clearsigned);
    tamperedClear.replace("device3 on", "device4 on");
    QTest::newRow("tampered clearsigned text") << tamperedClear << "bad signature" << "" << "";
    QTest::newRow("signature over another part")
        << testutil::multipartSignedMail(kBoss, QStringLiteral("signed"), testutil::textEntity("device2 on"),
                                         m_signer.detachSign(m_boss, entity, false), false)
        << "bad signature" << "" << "";
    QTest::newRow("expired key") << pgpMime(m_expired, entity, 3 * 86400 - 60) << "expired key" << "" << "";
    QTest::newRow("expired S/MIME certificate") << m_oldSmimeMail << "expired key" << "" << "";
    QTest::newRow("revoked key") << m_revokedMail << "revoked key" << "" << "";
    QTest::newRow("signed two hours ago") << pgpMime(m_boss, entity, 7200) << "too old" << "" << "";

    // A signed part that is itself signed, 100,000 times over, the outer
    // signature good: one signature is checked, the nest is not read.
    QByteArray deep;
    for (int i = 0; i < 100000; ++i)
        deep += "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=b" + QByteArray::number(i)
                + "\r\n\r\n--b" + QByteArray::number(i) + "\r\n";
    deep += entity;
    QTest::newRow("signed 100,000 times over") << pgpMime(m_boss, deep) << "a nest of signatures is not read" << ""
                                               << "";
    QTest::newRow("a 10 MB signature")
        << testutil::multipartSignedMail(kBoss, QStringLiteral("signed"), entity, QByteArray(10 * 1024 * 1024, 'A'),
                                         false)
        << "more than any signature needs" << "" << "";
    QTest::newRow("signature part of another type")
        << QByteArray(pgpMime(m_boss, entity)).replace("application/pgp-signature; name", "text/plain; name")
        << "not its signature" << "" << "";
}

void tst_SignatureVerifier::judged()
{
    QFETCH(QByteArray, mail);
    QFETCH(QString, refusal);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QElapsedTimer took;
    took.start();
    SignatureFacts facts;
    const commands::SignedVerdict verdict = judge(mail, {}, &facts);
    QVERIFY2(verdict.reason.contains(refusal), qPrintable(verdict.reason + QStringLiteral(" / ") + facts.detail));
    QVERIFY2(verdict.mayCommand == refusal.isEmpty(), qPrintable(verdict.reason + QStringLiteral(" / ") + facts.detail));
    if (verdict.mayCommand) {
        QCOMPARE(verdict.subject.value_or(QString()), subject);
        QCOMPARE(verdict.body.value_or(QString()), body);
        QCOMPARE(verdict.subject.has_value(), !subject.isEmpty());
        QVERIFY(qAbs(verdict.created - QDateTime::currentSecsSinceEpoch()) < 600);
    }
    qInfo().noquote() << "refused:" << verdict.reason.left(200) << "in" << took.elapsed() << "ms";
}

void tst_SignatureVerifier::replayedAcrossRestart()
{
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("newest-signed-command"));
    const QByteArray first = pgpMime(m_boss, testutil::textEntity("device1 on"), 20);
    SignatureFacts facts;
    QVERIFY(judge(first, file, &facts).mayCommand);
    {
        commands::SignedCommands policy({m_boss}, 3600, file);
        policy.carriedOut(facts.created);
        // The same mail again, in the same run.
        const commands::SignedVerdict again = policy.judge(&facts);
        QVERIFY(!again.mayCommand);
        QVERIFY2(again.reason.startsWith(QLatin1String("replayed")), qPrintable(again.reason));
    }
    // After a restart: read back from the file.
    const commands::SignedVerdict afterRestart = judge(first, file);
    QVERIFY(!afterRestart.mayCommand);
    QVERIFY2(afterRestart.reason.startsWith(QLatin1String("replayed")), qPrintable(afterRestart.reason));
    // A newer signature commands, and one older than the newest does not.
    QVERIFY(judge(pgpMime(m_boss, testutil::textEntity("device1 on")), file).mayCommand);
    QVERIFY(!judge(pgpMime(m_boss, testutil::textEntity("device1 on"), 40), file).mayCommand);
}

void tst_SignatureVerifier::importAndDescribe()
{
    const KeyDescription boss = describeKey(m_keyring.path(), m_boss);
    QVERIFY(boss.found);
    QCOMPARE(boss.name, QStringLiteral("Boss <boss@example.org>"));
    QVERIFY(boss.expires.isValid());
    QVERIFY(!boss.expired && !boss.revoked);
    QVERIFY(describeKey(m_keyring.path(), m_expired).expired);
    QVERIFY(describeKey(m_keyring.path(), m_revoked).revoked);
    QVERIFY(!describeKey(m_keyring.path(), m_unknown).found);
    const KeyDescription certificate = describeKey(m_keyring.path(), m_smimeSha256);
    QVERIFY(certificate.found);
    QCOMPARE(certificate.name, QStringLiteral("Boss"));
    // What --import-key prints is what signed_by takes: the SHA-256 for a certificate.
    QTemporaryFile pem;
    QVERIFY(pem.open());
    pem.write(m_signer.exportKey(m_smime, true));
    pem.close();
    QCOMPARE(importKey(m_keyring.path(), pem.fileName()).fingerprints, QStringList{m_smimeSha256});
    QTemporaryFile junk;
    QVERIFY(junk.open());
    junk.write("no key at all\n");
    junk.close();
    QVERIFY(!importKey(m_keyring.path(), junk.fileName()).error.isEmpty());
}

// A helper that answers its version and then hangs: the check ends at its
// time bound, with the helper killed, and the mail is refused.
void tst_SignatureVerifier::hungHelperIsEnded()
{
    QTemporaryDir dir;
    const QString fake = dir.filePath(QStringLiteral("gpg"));
    QFile script(fake);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && exec gpg --version; done\nwhile :; do sleep 1; done\n");
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFile::ExeOwner));
    GpgmeVerifier verifier(m_keyring.path(), 1000);
    verifier.setEnginePrograms(fake, QString());
    const Cancellation stop;
    QElapsedTimer took;
    took.start();
    const SignatureFacts facts = verifier.verify(pgpMime(m_boss, testutil::textEntity("device1 on")).toStdString(), stop);
    QCOMPARE(facts.status, SignatureFacts::Status::Unreadable);
    QVERIFY2(facts.detail.contains(QLatin1String("longer than")), qPrintable(facts.detail));
    QVERIFY2(took.elapsed() < 5000, qPrintable(QString::number(took.elapsed())));
    // Its helper is gone with it.
    QTRY_COMPARE(childrenRunning(fake), 0);
    // What was left of it does not spoil the next check.
    GpgmeVerifier next(m_keyring.path(), kTimeoutMs);
    const SignatureFacts good = next.verify(pgpMime(m_boss, testutil::textEntity("device1 on")).toStdString(), stop);
    QVERIFY2(good.status == SignatureFacts::Status::Good, qPrintable(good.detail));
}

void tst_SignatureVerifier::stopEndsTheCheck()
{
    QTemporaryDir dir;
    const QString fake = dir.filePath(QStringLiteral("gpg"));
    QFile script(fake);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && exec gpg --version; done\nwhile :; do sleep 1; done\n");
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFile::ExeOwner));
    GpgmeVerifier verifier(m_keyring.path(), 600000);
    verifier.setEnginePrograms(fake, QString());
    Cancellation stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.cancel();
    });
    QElapsedTimer took;
    took.start();
    const SignatureFacts facts = verifier.verify(pgpMime(m_boss, testutil::textEntity("device1 on")).toStdString(), stop);
    stopper.join();
    QVERIFY2(facts.status == SignatureFacts::Status::Unreadable, qPrintable(facts.detail));
    QVERIFY2(facts.detail.contains(QLatin1String("stops")), qPrintable(facts.detail));
    QVERIFY2(took.elapsed() < 3000, qPrintable(QString::number(took.elapsed())));
    QTRY_COMPARE(childrenRunning(fake), 0);
}

QTEST_GUILESS_MAIN(tst_SignatureVerifier)
#include "tst_signatureverifier.moc"
