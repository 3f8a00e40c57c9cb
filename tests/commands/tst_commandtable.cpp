/*
 * Looks up commands directly from a subject and a message text, without the bookkeeping of who
 * wrote them. Each row gives both texts and whether each may command; a text that may not is
 * handed over as nullopt, not as an empty string. The rows fix two rules: a text must equal a
 * table entry exactly, and when both fields hold a command the table's order decides, not the
 * field.
 */
#include "commands/commandinterpreter.h"
#include "commands/commandtable.h"

#include <QTest>

using namespace commands;

class tst_CommandTable : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void findCommand_data();
    void findCommand();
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
    // The message wins although the subject holds a command too, because "device1 on" stands
    // before "device2 on" in the table.
    QTest::newRow("table order wins over field") << "device2 on" << "device1 on" << true << true
                                                 << "device1 on";
    // A lower device number does not help: "device4 on" comes before "device1 off".
    QTest::newRow("on rows before off rows") << "device1 off" << "device4 on" << true << true
                                             << "device4 on";
    QTest::newRow("status") << "status" << "hello" << true << true << "status";
    QTest::newRow("device row beats status") << "status" << "device3 off" << true << true
                                             << "device3 off";
    // This row and the next three differ from a table entry by a capital, a space, a line break or
    // added words, and each must find nothing.
    QTest::newRow("capitalised") << "Device1 on" << "" << true << true << "";
    QTest::newRow("trailing space") << "device1 on " << "" << true << true << "";
    QTest::newRow("trailing newline") << "" << "device1 on\n" << true << true << "";
    QTest::newRow("inside longer text") << "please device1 on" << "" << true << true << "";
    QTest::newRow("untrusted subject") << "device1 on" << "" << false << true << "";
    // A field that may not command is skipped, not treated as a veto: the other one still gives
    // "device2 on".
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
    // A null result stands for no command and is compared as an empty string.
    const Command *command =
        commands::findCommand(subjectTrusted ? std::optional(subject) : std::nullopt,
                              messageTrusted ? std::optional(message) : std::nullopt);
    QCOMPARE(command ? QString::fromLatin1(command->text) : QString(), expected);
}

QTEST_GUILESS_MAIN(tst_CommandTable)
#include "tst_commandtable.moc"
