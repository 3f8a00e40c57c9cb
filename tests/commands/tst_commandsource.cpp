// Whether the text standing in the subject and message fields may command:
// a stranger's mail never, for as long as its text stands; the operator's
// mail and what the operator types always.

#include "commands/commandsource.h"
#include "commands/commandtable.h"

#include <QRegularExpression>
#include <QTest>

using namespace commands;

namespace {

// Both addresses are also fixed in the expected results: the log line in mailText() spells out the
// stranger's, and a row counts as mail from a stranger whenever its sender differs from kOperator.
const QString kOperator = QStringLiteral("boss@example.org");
const QString kStranger = QStringLiteral("eve@example.net");

// With nullopt for the list of allowed senders, the policy falls back to the operator's address,
// so kOperator is the one sender whose mail commands in these tests.
CommandSource operatorOnly()
{
    return CommandSource(SenderPolicy(std::nullopt, kOperator));
}

// command() gives a null pointer when neither field may command. That becomes a null string, which
// compares equal to the empty "command" column of the rows that expect none.
QString commandText(const CommandSource &source)
{
    const Command *command = source.command();
    return command ? QString::fromLatin1(command->text) : QString();
}

} // namespace

// QTest stores a column's values as QVariant, so Field has to be known to the meta-type system
// before addColumn<Field>() and QFETCH can use it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(commands::Field)

class tst_CommandSource : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void mailText_data();
    void mailText();
    void bothFields_data();
    void bothFields();
};

// Runs before each data row, which is needed because QTest drops the fail-on-warning patterns when
// a test function ends. Messages announced with ignoreMessage() are matched first and do not count
// as failures.
void tst_CommandSource::init()
{
    // Any warning besides the ones a test expects fails it.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void tst_CommandSource::mailText_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<Field>("field");
    QTest::addColumn<QString>("text");
    // What happens after the mail's text is shown in the field:
    // "clear" empties the message field (the 45 s clear), "typed" is the
    // operator typing the same text into the field, "shown again" the same
    // mail shown once more, "operator's mail" the operator's own mail with
    // the same text.
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("command"); // empty: none
    QTest::addColumn<int>("logged");      // "ignoring" lines

    const QString cmd = QStringLiteral("device2 on");
    const std::pair<const char *, Field> fields[] = {{"subject", Field::Subject},
                                                     {"body", Field::Message}};
    // Runs the same ten cases once per field, so a rule that holds for the subject but not for the
    // message shows up as a row of its own, such as "stranger, body, typed".
    for (const auto &entry : fields) {
        const char *const fieldName = entry.first;
        const Field field = entry.second;
        const auto row = [&](const char *who, const char *then) -> QTestData & {
            return QTest::addRow("%s, %s, %s", who, fieldName, then);
        };
        const bool subject = field == Field::Subject;
        row("operator", "shown") << kOperator << field << cmd << "" << cmd << 0;
        // The clear empties the message field only. With "device2 on" in the subject the command
        // survives it; with the same text in the body nothing is left to command.
        row("operator", "clear") << kOperator << field << cmd << "clear" << (subject ? cmd : QString()) << 0;
        row("operator", "typed") << kOperator << field << cmd << "typed" << cmd << 0;
        row("stranger", "shown") << kStranger << field << cmd << "" << "" << 1;
        // The subject still stands after the clear: it still may not command.
        row("stranger", "clear") << kStranger << field << cmd << "clear" << "" << 1;
        // Typing identical text over a stranger's mail makes it the operator's, so the refusal
        // must hang on where the text came from and not on its wording. The one logged line dates
        // from the mail itself.
        row("stranger", "typed") << kStranger << field << cmd << "typed" << cmd << 1;
        // Showing the mail a second time is refused and logged a second time, hence 2.
        row("stranger", "shown again") << kStranger << field << cmd << "shown again" << "" << 2;
        row("stranger", "operator's mail") << kStranger << field << cmd << "operator's mail" << cmd << 1;
        // Text that is no command is dropped without a log line, whoever sent it, so ordinary mail
        // does not fill the log.
        row("stranger, no command", "shown") << kStranger << field << "hello" << "" << "" << 0;
        // A mail without a sender is treated like a stranger's, but is logged with a reason of its
        // own.
        row("no sender", "shown") << "" << field << cmd << "" << "" << 1;
    }
}

void tst_CommandSource::mailText()
{
    QFETCH(QString, from);
    QFETCH(Field, field);
    QFETCH(QString, text);
    QFETCH(QString, then);
    QFETCH(QString, command);
    QFETCH(int, logged);
    // The sender named once, in the reason.
    const char *line = from.isEmpty()
        ? "ignoring device2 on - the message names no sender"
        : "ignoring device2 on - eve@example.net is not in commands/allowed_senders";
    // Each call announces one warning and must come before the code that logs it. Too few warnings
    // fail the row as an unmet expectation, too many through failOnWarning() in init().
    for (int i = 0; i < logged; ++i)
        QTest::ignoreMessage(QtWarningMsg, line);

    CommandSource source = operatorOnly();
    // The sender is given first, because setMailText() carries only a field and a text and is
    // judged by the message begun last.
    source.beginMessage(from, QString());
    source.setMailText(field, text);
    // The mark depends on the sender alone: it is also set for a stranger's "hello", which is no
    // command and logs nothing.
    QCOMPARE(source.fromStranger(field), from != kOperator);
    if (then == QLatin1String("clear")) {
        // Always the message field, even in the subject rows; those check that clearing one field
        // does not free the other.
        source.setPanelText(Field::Message, QString());
    } else if (then == QLatin1String("typed")) {
        source.setPanelText(field, text);
    } else if (then == QLatin1String("shown again")) {
        source.beginMessage(from, QString());
        source.setMailText(field, text);
    } else if (then == QLatin1String("operator's mail")) {
        source.beginMessage(kOperator, QString());
        source.setMailText(field, text);
    }
    QCOMPARE(commandText(source), command);
}

void tst_CommandSource::bothFields_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("strangerSubject");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("strangerMessage");
    QTest::addColumn<QString>("command");

    QTest::newRow("table order wins over field") << "device2 on" << false << "device1 on" << false << "device1 on";
    QTest::newRow("on rows before off rows") << "device1 off" << false << "device4 on" << false << "device4 on";
    QTest::newRow("device row beats status") << "status" << false << "device3 off" << false << "device3 off";
    QTest::newRow("stranger's subject passed over") << "device1 on" << true << "device2 on" << false << "device2 on";
    QTest::newRow("stranger's message passed over") << "device4 on" << false << "device1 on" << true << "device4 on";
    // fill() begins a second stranger's message for the body here, and the subject from the first
    // must stay refused.
    QTest::newRow("stranger in both") << "device1 on" << true << "status" << true << "";
    // The line break after "device1 on" is enough to make it no command, since the text has to
    // match exactly.
    QTest::newRow("neither commands") << "hello" << false << "device1 on\n" << false << "";
    QTest::newRow("both empty") << "" << false << "" << false << "";
}

void tst_CommandSource::bothFields()
{
    QFETCH(QString, subject);
    QFETCH(bool, strangerSubject);
    QFETCH(QString, message);
    QFETCH(bool, strangerMessage);
    QFETCH(QString, command);
    CommandSource source = operatorOnly();
    // Puts text into one field either as a stranger's mail or as typed by the operator. The
    // stranger branch expects exactly one "ignoring" warning, so a row that marks a field as a
    // stranger's must give it a text that is a command; "hello" would log nothing and fail the
    // row.
    const auto fill = [&](Field field, const QString &text, bool stranger) {
        if (stranger) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ignoring ")));
            source.beginMessage(kStranger, QString());
            source.setMailText(field, text);
        } else {
            source.setPanelText(field, text);
        }
    };
    fill(Field::Subject, subject, strangerSubject);
    fill(Field::Message, message, strangerMessage);
    QCOMPARE(commandText(source), command);
}

QTEST_GUILESS_MAIN(tst_CommandSource)
#include "tst_commandsource.moc"
