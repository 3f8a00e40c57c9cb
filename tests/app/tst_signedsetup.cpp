// Setting up signed commands: `dovrask --import-key` fills the panel's
// keyring and prints what commands/signed_by takes, and --check's lines
// say for each pinned key whose it is, until when, and what is wrong.

#include "app/settings.h"
#include "app/signedsetup.h"
#include "util/signer.h"

#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

using namespace testutil;

class tst_SignedSetup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void importKey_data();
    void importKey();
    void checkLines();
    void settingsRead_data();
    void settingsRead();

private:
    QString keyFile(const QString &fingerprint, bool smime)
    {
        auto *file = new QTemporaryFile(this);
        if (!file->open())
            return {};
        file->write(m_signer.exportKey(fingerprint, smime));
        file->close();
        return file->fileName();
    }

    Signer m_signer;
    QString m_boss, m_expired, m_revoked, m_smime, m_smimeSha256;
};

void tst_SignedSetup::initTestCase()
{
    // The default keyring and state, made by the start-up, stay out of the user's home.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_signer.isValid());
    m_boss = m_signer.makeOpenPgpKey(QStringLiteral("Boss <boss@example.org>"));
    m_expired = m_signer.makeOpenPgpKey(QStringLiteral("Old <old@example.org>"), QStringLiteral("1d"), 3 * 86400);
    m_revoked = m_signer.makeOpenPgpKey(QStringLiteral("Lost <lost@example.org>"));
    QVERIFY(m_signer.revoke(m_revoked));
    m_smime = m_signer.makeCertificate(QStringLiteral("CN=Boss"), QStringLiteral("boss@example.org"), &m_smimeSha256);
    QVERIFY(!m_boss.isEmpty() && !m_expired.isEmpty() && !m_smime.isEmpty());
}

void tst_SignedSetup::importKey_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("printed"); // the start of its first line, or of its error
    QTest::newRow("OpenPGP key") << keyFile(m_boss, false) << 0 << m_boss + QStringLiteral("  Boss <boss@example.org>");
    QTest::newRow("S/MIME certificate") << keyFile(m_smime, true) << 0 << m_smimeSha256 + QStringLiteral("  Boss");
    QTemporaryFile *junk = new QTemporaryFile(this);
    QVERIFY(junk->open());
    junk->write("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnot a key\n-----END PGP PUBLIC KEY BLOCK-----\n");
    junk->close();
    QTest::newRow("no key") << junk->fileName() << 1 << QStringLiteral("dovrask: ") + junk->fileName()
                                                            + QStringLiteral(" holds no OpenPGP key");
    QTest::newRow("no file") << QStringLiteral("/nonexistent/key.asc") << 1
                             << QStringLiteral("dovrask: cannot read /nonexistent/key.asc");
}

// The real program, on a settings file of its own.
void tst_SignedSetup::importKey()
{
    QFETCH(QString, file);
    QFETCH(int, status);
    QFETCH(QString, printed);
    QTemporaryDir home;
    const QString keyring = home.filePath(QStringLiteral("keys"));
    const QString config = home.filePath(QStringLiteral("panel.conf"));
    {
        QSettings settings(config, QSettings::IniFormat);
        settings.setValue(QStringLiteral("commands/keyring"), keyring);
    }
    QProcess program;
    program.start(QStringLiteral(DOVRASK_PROGRAM), {QStringLiteral("--config"), config, QStringLiteral("--import-key"), file});
    QVERIFY(program.waitForFinished(60000));
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(program.exitCode(), status);
    QVERIFY2((status == 0 ? out : errors).startsWith(printed), qPrintable(out + errors));
    if (status == 0) {
        QVERIFY2(out.contains(QStringLiteral("imported into ") + keyring), qPrintable(out));
        // Only the user may look into the keyring.
        QCOMPARE(QFile(keyring).permissions() & (QFile::ReadOther | QFile::ReadGroup | QFile::ExeOther), QFile::Permissions());
    }
}

void tst_SignedSetup::checkLines()
{
    QTemporaryDir home;
    app::SignatureSettings settings;
    settings.keyring = home.filePath(QStringLiteral("keys"));
    QTextStream quiet(stdout);
    for (const auto &[key, smime] : {std::pair{m_boss, false}, std::pair{m_expired, false},
                                     std::pair{m_revoked, false}, std::pair{m_smime, true}})
        QCOMPARE(app::importKey(settings, keyFile(key, smime), quiet, quiet), 0);
    const QString missing = QStringLiteral("1111111111111111111111111111111111111111");
    settings.signedBy = {m_boss, m_smimeSha256, m_expired, m_revoked, missing};
    const QList<app::SignedByLine> lines = app::checkSignedBy(settings);
    QCOMPARE(lines.size(), 5);
    const QList<std::pair<bool, QString>> expected{
        {true, m_boss + QStringLiteral(" Boss <boss@example.org>, expires 20")},
        {true, m_smimeSha256 + QStringLiteral(" Boss, expires 2099-01-01")},
        {false, m_expired + QStringLiteral(" Old <old@example.org>: expired 20")},
        {false, m_revoked + QStringLiteral(" Lost <lost@example.org>: revoked")},
        {false, missing + QStringLiteral(": not in the keyring ") + settings.keyring},
    };
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QCOMPARE(lines[i].item, QStringLiteral("commands/signed_by"));
        QVERIFY2(lines[i].text.startsWith(expected[i].second), qPrintable(lines[i].text));
        QCOMPARE(lines[i].ok, expected[i].first);
    }
}

void tst_SignedSetup::settingsRead_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QStringList>("signedBy");
    QTest::addColumn<qint64>("maxAge");
    QTest::addColumn<int>("problems");
    const QString a = QStringLiteral("0123456789ABCDEF0123456789ABCDEF01234567");
    const QString b = QString(64, QLatin1Char('B'));
    QTest::newRow("unset") << QByteArray("[commands]\n") << false << QStringList() << qint64(3600) << 0;
    QTest::newRow("two, written loosely")
        << QByteArray("[commands]\nsigned_by=\"0123 4567 89ab cdef 0123  4567 89AB CDEF 0123 4567, ") + b.toLatin1()
               + "\"\nsignature_max_age=0\n"
        << true << QStringList{a, b} << qint64(0) << 0;
    QTest::newRow("one of them no fingerprint")
        << QByteArray("[commands]\nsigned_by=boss@example.org, ") + a.toLatin1() + "\n" << true << QStringList{a}
        << qint64(3600) << 1;
    // A list of typing errors asks for signatures all the same: no mail commands.
    QTest::newRow("none usable") << QByteArray("[commands]\nsigned_by=0123456\n") << true << QStringList()
                                 << qint64(3600) << 2;
    QTest::newRow("age no number") << QByteArray("[commands]\nsignature_max_age=an hour\n") << false << QStringList()
                                   << qint64(3600) << 1;
}

void tst_SignedSetup::settingsRead()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, required);
    QFETCH(QStringList, signedBy);
    QFETCH(qint64, maxAge);
    QFETCH(int, problems);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("panel.conf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();
    const QSettings store(file.fileName(), QSettings::IniFormat);
    QList<app::SettingsProblem> found;
    app::Settings settings = app::Settings::read(store, &found);
    QCOMPARE(settings.signatures.required, required);
    QCOMPARE(settings.signatures.signedBy, signedBy);
    QCOMPARE(settings.signatures.maxAgeSeconds, maxAge);
    QCOMPARE(found.size(), problems);
    // Asked for, signatures are checked, whatever the list holds.
    QCOMPARE(bool(app::startSignedCommands(settings, file.fileName())), required);
    QCOMPARE(bool(settings.mail.verifier), required);
}

QTEST_GUILESS_MAIN(tst_SignedSetup)
#include "tst_signedsetup.moc"
