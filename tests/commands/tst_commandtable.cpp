#include "commands/commandinterpreter.h"
#include "commands/commandtable.h"
#include "commands/senderpolicy.h"

#include <QTest>

using namespace commands;

class tst_CommandTable : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void findCommand_data();
    void findCommand();
    void senderPolicy_data();
    void senderPolicy();
};

void tst_CommandTable::findCommand_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("subjectTrusted");
    QTest::addColumn<bool>("messageTrusted");
    QTest::addColumn<QString>("expected"); // empty: no command

    QTest::newRow("subject") << "device1 on" << "" << true << true << "device1 on";
    QTest::newRow("message") << "" << "device3 off" << true << true << "device3 off";
    QTest::newRow("table order wins over field") << "device2 on" << "device1 on" << true << true
                                                 << "device1 on";
    QTest::newRow("on rows before off rows") << "device1 off" << "device4 on" << true << true
                                             << "device4 on";
    QTest::newRow("status") << "status" << "hello" << true << true << "status";
    QTest::newRow("device row beats status") << "status" << "device3 off" << true << true
                                             << "device3 off";
    QTest::newRow("capitalised") << "Device1 on" << "" << true << true << "";
    QTest::newRow("trailing space") << "device1 on " << "" << true << true << "";
    QTest::newRow("trailing newline") << "" << "device1 on\n" << true << true << "";
    QTest::newRow("inside longer text") << "please device1 on" << "" << true << true << "";
    QTest::newRow("untrusted subject") << "device1 on" << "" << false << true << "";
    QTest::newRow("untrusted subject, trusted message")
        << "device1 on" << "device2 on" << false << true << "device2 on";
    QTest::newRow("untrusted message") << "" << "status" << true << false << "";
}

void tst_CommandTable::findCommand()
{
    QFETCH(QString, subject);
    QFETCH(QString, message);
    QFETCH(bool, subjectTrusted);
    QFETCH(bool, messageTrusted);
    QFETCH(QString, expected);
    const Command *command =
        commands::findCommand(subjectTrusted ? std::optional(subject) : std::nullopt,
                              messageTrusted ? std::optional(message) : std::nullopt);
    QCOMPARE(command ? QString::fromLatin1(command->text) : QString(), expected);
}

void tst_CommandTable::senderPolicy_data()
{
    QTest::addColumn<QVariant>("allowed"); // invalid: key unset
    QTest::addColumn<QString>("operatorAddress");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("allows");

    const QVariant unset;
    QTest::newRow("unset: operator only") << unset << "op@example.org" << "op@example.org" << true;
    QTest::newRow("unset: case-insensitive") << unset << "op@example.org" << "OP@Example.ORG" << true;
    QTest::newRow("unset: stranger") << unset << "op@example.org" << "eve@example.org" << false;
    QTest::newRow("nothing set: no one") << unset << "" << "" << false;
    QTest::newRow("list") << QVariant("a@x.org, b@y.org") << "op@example.org" << "b@y.org" << true;
    QTest::newRow("list replaces operator") << QVariant("a@x.org") << "op@example.org"
                                            << "op@example.org" << false;
    QTest::newRow("star") << QVariant("*") << "" << "anyone@where.ever" << true;
    QTest::newRow("empty list") << QVariant("") << "op@example.org" << "op@example.org" << false;
    QTest::newRow("empty sender") << QVariant("a@x.org") << "" << "" << false;
}

void tst_CommandTable::senderPolicy()
{
    QFETCH(QVariant, allowed);
    QFETCH(QString, operatorAddress);
    QFETCH(QString, sender);
    QFETCH(bool, allows);
    const SenderPolicy policy(allowed.isValid() ? std::optional(allowed.toString()) : std::nullopt,
                              operatorAddress);
    QCOMPARE(policy.allows(sender), allows);
}

QTEST_GUILESS_MAIN(tst_CommandTable)
#include "tst_commandtable.moc"
