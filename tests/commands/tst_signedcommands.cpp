// With signed commands on, the fields command only by the texts a good,
// pinned, fresh signature covers, whatever the sender; a command carried
// out makes its signature and every older one a replay.

#include "commands/commandsource.h"
#include "commands/commandtable.h"

#include <QTemporaryDir>
#include <QTest>

using namespace commands;
using mail::SignatureFacts;

namespace {

const QString kBoss = QStringLiteral("0123456789ABCDEF0123456789ABCDEF01234567");
constexpr qint64 kNow = 1'800'000'000;

SignatureFacts good(qint64 created = kNow - 10, std::optional<QString> body = QStringLiteral("device1 on"),
                    std::optional<QString> subject = std::nullopt)
{
    SignatureFacts facts;
    facts.status = SignatureFacts::Status::Good;
    facts.format = SignatureFacts::Format::PgpMime;
    facts.fingerprints = {QStringLiteral("AAAA0000AAAA0000AAAA0000AAAA0000AAAA0000"), kBoss};
    facts.created = created;
    facts.body = std::move(body);
    facts.subject = std::move(subject);
    return facts;
}

std::shared_ptr<SignedCommands> policy(const QString &state = {}, qint64 maxAge = 3600)
{
    // Pinned as a user may write it: lower case, in groups.
    return std::make_shared<SignedCommands>(QStringList{QStringLiteral("01234567 89abcdef 0123456789ABCDEF01234567")},
                                            maxAge, state, [] { return kNow; });
}

// Shows one message as the window does; what it commands, or "".
QString shown(CommandSource &source, const SignatureFacts *facts, const QString &subject, const QString &body)
{
    source.setSignature(facts);
    source.beginMessage(QStringLiteral("anyone@example.net"), QString());
    source.setMailText(Field::Subject, subject);
    source.setMailText(Field::Message, body);
    Field field = Field::Subject;
    const Command *command = source.command(&field);
    if (!command)
        return {};
    source.firstRun(field);
    return QLatin1String(command->text);
}

} // namespace

Q_DECLARE_METATYPE(SignatureFacts)

class tst_SignedCommands : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fields_data();
    void fields();
    void carriedOutMakesReplays();
    void keptAcrossRestart();
    void unsetChangesNothing();
};

void tst_SignedCommands::fields_data()
{
    QTest::addColumn<SignatureFacts>("facts");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("commands");
    QTest::addColumn<QString>("logged");

    QTest::newRow("signed body") << good() << "hello" << "device1 on" << "device1 on" << "";
    QTest::newRow("signed subject")
        << good(kNow - 10, QStringLiteral("hi"), QStringLiteral("device2 on")) << "device2 on" << "hi" << "device2 on"
        << "";
    QTest::newRow("subject outside the signed part")
        << good(kNow - 10, QStringLiteral("hello")) << "device2 on" << "hello" << "" << "the subject is not in the signed part";
    QTest::newRow("body beside the signed text")
        << good(kNow - 10, QStringLiteral("hello")) << "x" << "device3 on" << "" << "the message is not in the signed part";
    QTest::newRow("signed subject, other subject shown")
        << good(kNow - 10, QStringLiteral("x"), QStringLiteral("device2 on")) << "device3 on" << "x" << ""
        << "the subject is not in the signed part";
    SignatureFacts unsigned_;
    QTest::newRow("unsigned") << unsigned_ << "device1 on" << "" << "" << "no signature";
    SignatureFacts other = good();
    other.fingerprints = {QStringLiteral("BBBB0000BBBB0000BBBB0000BBBB0000BBBB0000")};
    QTest::newRow("another key") << other << "" << "device1 on" << "" << "not in commands/signed_by";
    for (const auto &[status, words] :
         {std::pair{SignatureFacts::Status::Bad, "bad signature"}, std::pair{SignatureFacts::Status::UnknownKey, "unknown key"},
          std::pair{SignatureFacts::Status::ExpiredKey, "expired key"},
          std::pair{SignatureFacts::Status::RevokedKey, "revoked key"},
          std::pair{SignatureFacts::Status::Unreadable, "cannot be checked"}}) {
        SignatureFacts facts = good();
        facts.status = status;
        QTest::addRow("%s", words) << facts << "" << "device1 on" << "" << words;
    }
    QTest::newRow("too old") << good(kNow - 3601) << "" << "device1 on" << "" << "too old";
    QTest::newRow("just within the age") << good(kNow - 3600) << "" << "device1 on" << "device1 on" << "";
    QTest::newRow("a clock a little ahead") << good(kNow + 300) << "" << "device1 on" << "device1 on" << "";
    QTest::newRow("made in the future") << good(kNow + 301) << "" << "device1 on" << "" << "in the future";
}

void tst_SignedCommands::fields()
{
    QFETCH(SignatureFacts, facts);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, commands);
    QFETCH(QString, logged);
    CommandSource source(SenderPolicy(std::nullopt, QStringLiteral("boss@example.org")), policy());
    if (!logged.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(logged)));
    QCOMPARE(shown(source, &facts, subject, body), commands);
}

void tst_SignedCommands::carriedOutMakesReplays()
{
    CommandSource source(SenderPolicy(std::nullopt, QString()), policy());
    const SignatureFacts first = good(kNow - 100);
    QCOMPARE(shown(source, &first, QString(), QStringLiteral("device1 on")), QStringLiteral("device1 on"));
    // Still in its field, it goes on commanding the interpreter's later runs.
    Field field = Field::Subject;
    QVERIFY(source.command(&field));
    // The same signature again, and one made before it.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("replayed")));
    QCOMPARE(shown(source, &first, QString(), QStringLiteral("device1 on")), QString());
    const SignatureFacts older = good(kNow - 200);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("replayed")));
    QCOMPARE(shown(source, &older, QString(), QStringLiteral("device1 on")), QString());
    const SignatureFacts newer = good(kNow - 50);
    QCOMPARE(shown(source, &newer, QString(), QStringLiteral("device1 on")), QStringLiteral("device1 on"));
    // A signed mail that commands nothing carries nothing out: its time is not the newest.
    const SignatureFacts idle = good(kNow - 20, QStringLiteral("hello"));
    QCOMPARE(shown(source, &idle, QString(), QStringLiteral("hello")), QString());
    const SignatureFacts between = good(kNow - 30);
    QCOMPARE(shown(source, &between, QString(), QStringLiteral("device1 on")), QStringLiteral("device1 on"));
}

void tst_SignedCommands::keptAcrossRestart()
{
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("sub/newest-signed-command"));
    const SignatureFacts first = good(kNow - 100);
    {
        CommandSource source(SenderPolicy(std::nullopt, QString()), policy(state));
        QCOMPARE(shown(source, &first, QString(), QStringLiteral("device1 on")), QStringLiteral("device1 on"));
    }
    CommandSource again(SenderPolicy(std::nullopt, QString()), policy(state));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("replayed")));
    QCOMPARE(shown(again, &first, QString(), QStringLiteral("device1 on")), QString());
    QCOMPARE(QFile(state).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    // A file that cannot be read is said so, and the age limit still holds.
    QFile broken(state);
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("garbage\n");
    broken.close();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot read the newest signed command")));
    CommandSource afterDamage(SenderPolicy(std::nullopt, QString()), policy(state));
    const SignatureFacts stale = good(kNow - 4000);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("too old")));
    QCOMPARE(shown(afterDamage, &stale, QString(), QStringLiteral("device1 on")), QString());
}

// Without signed_by the sender alone decides, as before.
void tst_SignedCommands::unsetChangesNothing()
{
    CommandSource source(SenderPolicy(std::nullopt, QStringLiteral("boss@example.org")));
    source.setSignature(nullptr);
    source.beginMessage(QStringLiteral("boss@example.org"), QString());
    source.setMailText(Field::Subject, QStringLiteral("device1 on"));
    QVERIFY(source.command());
}

QTEST_GUILESS_MAIN(tst_SignedCommands)
#include "tst_signedcommands.moc"
