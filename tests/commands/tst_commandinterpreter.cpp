// The interpreter on a fake panel: what each command text in the fields
// makes it do to the devices, the send toggle and the fields.

#include "commands/commandinterpreter.h"
#include "commands/commandsource.h"

#include <QRegularExpression>
#include <QTest>

using namespace commands;

namespace {

const QString kOperator = QStringLiteral("boss@example.org");

// Records every call; writes reach the source as the window's do, and with
// `nested` a write that changes a field runs the interpreter again, as the
// window does.
class FakePanel : public CommandPanel {
public:
    // Only a reference is kept, so the source must outlive the panel; interpret() declares it
    // first for that reason.
    explicit FakePanel(CommandSource &source) : m_source(source) {}

    void setDevice(int device, bool on) override
    {
        calls << QStringLiteral("device %1 %2").arg(device).arg(on ? "on" : "off");
    }
    void setSendToggle(bool on) override
    {
        calls << QStringLiteral("send %1").arg(on ? "on" : "off");
    }
    void setSubject(const QString &text) override { write(Field::Subject, m_subject, text); }
    void setMessage(const QString &text) override { write(Field::Message, m_message, text); }
    // Recorded instead of waited for, so the tests take no extra time and the length can be
    // compared.
    void pause(int ms) override { calls << QStringLiteral("pause %1").arg(ms); }

    QStringList calls;
    // Null means that writes do not run the interpreter again.
    CommandInterpreter *nested = nullptr;

private:
    // The shown text and the source are both updated before the nested run, which therefore sees
    // the new text and not the command just cleared.
    void write(Field field, QString &shown, const QString &text)
    {
        const char *name = field == Field::Subject ? "subject" : "message";
        calls << QStringLiteral("%1 \"%2\"").arg(name, text);
        // Must be worked out before the assignment below. Writing the same text again is still
        // recorded but starts no nested run, which is what ends the recursion.
        const bool changed = shown != text;
        shown = text;
        m_source.setPanelText(field, text);
        if (changed && nested)
            nested->interpret();
    }

    CommandSource &m_source;
    QString m_subject, m_message;
};

} // namespace

class tst_CommandInterpreter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void interpret_data();
    void interpret();
};

void tst_CommandInterpreter::interpret_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("strangerSubject"); // the subject is a stranger's mail
    // In the nested row the outer run clears the message, which starts a second run on the
    // subject's status. That run finds the message already empty, clears the subject (a third run
    // finds no command) and switches the toggle off. The outer run then writes the empty subject
    // again and ends with its own "send off".
    QTest::addColumn<bool>("nested");
    QTest::addColumn<QStringList>("calls");

    // The calls a single status run makes, in order. The message is cleared before the subject,
    // and the toggle stays on until both are empty.
    const QStringList status{"send on", "pause 2", "message \"\"", "subject \"\"", "send off"};
    QTest::newRow("device1 on") << "device1 on" << "" << false << false << QStringList{"device 1 on"};
    QTest::newRow("device2 on") << "device2 on" << "" << false << false << QStringList{"device 2 on"};
    QTest::newRow("device3 on") << "device3 on" << "" << false << false << QStringList{"device 3 on"};
    QTest::newRow("device4 on") << "device4 on" << "" << false << false << QStringList{"device 4 on"};
    QTest::newRow("device1 off") << "device1 off" << "" << false << false << QStringList{"device 1 off"};
    QTest::newRow("device2 off") << "device2 off" << "" << false << false << QStringList{"device 2 off"};
    QTest::newRow("device3 off") << "device3 off" << "" << false << false << QStringList{"device 3 off"};
    QTest::newRow("device4 off") << "device4 off" << "" << false << false << QStringList{"device 4 off"};
    QTest::newRow("status") << "status" << "" << false << false << status;
    QTest::newRow("in the message") << "hello" << "device3 on" << false << false << QStringList{"device 3 on"};
    QTest::newRow("status in the message") << "" << "status" << false << false << status;
    // Only one command runs per call: device1 on wins although it stands in the message and
    // device2 on in the subject.
    QTest::newRow("table order wins over field") << "device2 on" << "device1 on" << false << false
                                                 << QStringList{"device 1 on"};
    // A command has to be the whole text; the trailing line break alone makes this one no match.
    QTest::newRow("no command") << "hello" << "device1 on\r\n" << false << false << QStringList();
    QTest::newRow("empty") << "" << "" << false << false << QStringList();
    // Commands are case-sensitive, unlike sender addresses.
    QTest::newRow("capitalised") << "Status" << "" << false << false << QStringList();
    QTest::newRow("stranger's subject") << "device1 on" << "" << true << false << QStringList();
    // Permission is judged for each field: the stranger's status is dropped, while the message
    // written through the panel still runs.
    QTest::newRow("stranger's subject, operator's message") << "status" << "device2 off" << true << false
                                                            << QStringList{"device 2 off"};
    // Clearing the message runs the subject's status once more, nested; the
    // fields end empty and the toggle off.
    QTest::newRow("status in both, nested") << "status" << "status" << false << true
                                            << QStringList{"send on", "pause 2", "message \"\"",
                                                           "send on", "pause 2", "message \"\"", "subject \"\"",
                                                           "send off", "subject \"\"", "send off"};
}

void tst_CommandInterpreter::interpret()
{
    QFETCH(QString, subject);
    QFETCH(QString, message);
    QFETCH(bool, strangerSubject);
    QFETCH(bool, nested);
    QFETCH(QStringList, calls);
    CommandSource source{SenderPolicy(std::nullopt, kOperator)};
    FakePanel panel(source);
    CommandInterpreter interpreter(panel, source);
    if (strangerSubject) {
        // Has to be registered before the calls that may log the warning. Qt Test also fails the
        // row if no such warning arrives, so this checks that the refusal is reported.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ignoring ")));
        // The sender is set before the text, so that the subject that follows belongs to eve's
        // mail.
        source.beginMessage(QStringLiteral("eve@example.net"), QString());
        source.setMailText(Field::Subject, subject);
    } else {
        panel.setSubject(subject);
    }
    // Written through the panel in both branches, so even in the stranger rows the message does
    // not count as mail text.
    panel.setMessage(message);
    // The writes that filled the fields were recorded too and must go before the run under test.
    panel.calls.clear();
    // Set only after the fields are filled, since those writes change text and would otherwise
    // already run the interpreter.
    panel.nested = nested ? &interpreter : nullptr;
    interpreter.interpret();
    // Compares the whole list, so an extra, missing or reordered call fails the row.
    QCOMPARE(panel.calls, calls);
}

QTEST_GUILESS_MAIN(tst_CommandInterpreter)
#include "tst_commandinterpreter.moc"
