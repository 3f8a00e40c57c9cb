// The acknowledgment as composed: the panel's own reader and Python's mail
// package read back the subject and text that went in, and every line
// stays within the limit a mail line has.

#include "mail/message/composedmail.h"
#include "mail/message/messagefields.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace mail;

namespace {

ComposedMail mailWith(const QString &subject, const QString &body)
{
    return {QStringLiteral("panel@example.org"),
            QStringLiteral("boss@example.org"),
            subject,
            body,
            QDateTime(QDate(2027, 1, 2), QTime(3, 4, 5), Qt::UTC),
            QStringLiteral("1234@example.org")};
}

// Subject and text as Python's mail package reads them, with a line of their
// own each: the text's line breaks as "\n", escaped.
QStringList readByPython(const QByteArray &message)
{
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import email, email.policy, sys\n"
                                 "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
                                 "out = [str(m['subject']), m.get_content(), str(m['from']), str(m['to'])]\n"
                                 "sys.stdout.buffer.write('\\n'.join(s.replace('\\\\', '\\\\\\\\')"
                                 ".replace('\\n', '\\\\n') for s in out).encode())\n")});
    python.write(message);
    python.closeWriteChannel();
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return {QString::fromUtf8(python.readAllStandardError())};
    return QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char('\n'));
}

QString escaped(QString text)
{
    return text.replace(QLatin1String("\\"), QLatin1String("\\\\")).replace(QLatin1String("\n"), QLatin1String("\\n"));
}

} // namespace

class tst_ComposedMail : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readBack_data();
    void readBack();
    void addressesThatBreakTheHeader_data();
    void addressesThatBreakTheHeader();
};

void tst_ComposedMail::readBack_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("read"); // the text read back, line ends as CRLF

    QTest::newRow("plain") << "aknowledgment message"
                           << "device1 is on\n"
                           << "device1 is on\r\n";
    QTest::newRow("CRLF kept") << "status"
                               << "device1 on\r\ndevice2 off\r\n"
                               << "device1 on\r\ndevice2 off\r\n";
    QTest::newRow("no line end") << "status"
                                 << "done"
                                 << "done";
    QTest::newRow("UTF-8") << QString::fromUtf8("Bestätigung: Gerät 1 ein")
                           << QString::fromUtf8("Gerät 1 ist an – schön\n")
                           << QString::fromUtf8("Gerät 1 ist an – schön\r\n");
    QTest::newRow("long subject and lines")
        << QStringLiteral("word ").repeated(40) + QString::fromUtf8("ü€😀").repeated(20)
        << QString::fromUtf8("x").repeated(300) + QString::fromUtf8("ü").repeated(200) + u'\n'
        << QString::fromUtf8("x").repeated(300) + QString::fromUtf8("ü").repeated(200) + "\r\n";
    QTest::newRow("looks encoded") << "=?utf-8?q?device1_on?="
                                   << "=?utf-8?q?x?= =41\n"
                                   << "=?utf-8?q?x?= =41\r\n";
    QTest::newRow("blanks at the subject's ends") << "  status " << "x" << "x";
    QTest::newRow("blanks at line ends") << "status "
                                         << "on \t\noff \n"
                                         << "on \t\r\noff \r\n";
    QTest::newRow("lines that change on their way") << "status"
                                                    << "From me\n.\n..x\n"
                                                    << "From me\r\n.\r\n..x\r\n";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
}

void tst_ComposedMail::readBack()
{
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, read);
    const QByteArray message = composeMail(mailWith(subject, body));
    QVERIFY(!message.isEmpty());
    // Each line ends in CRLF and holds no other line break.
    const QByteArrayList lines = message.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const bool last = i + 1 == lines.size();
        QVERIFY2(last || line.endsWith('\r'), line.constData());
        QVERIFY2(line.count('\r') == (last ? 0 : 1), line.constData());
        QVERIFY2(line.size() <= 78 + (last ? 0 : 1), line.constData());
    }
    QStringList problems;
    const MessageFields fields = readMessageFields(message.toStdString(), &problems);
    QCOMPARE(fields.subject, subject);
    QCOMPARE(fields.body, read);
    QCOMPARE(fields.sender, QStringLiteral("panel@example.org"));
    QCOMPARE(fields.recipient, QStringLiteral("boss@example.org"));
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QSKIP("python3 is not installed");
    QCOMPARE(readByPython(message), QStringList({escaped(subject), escaped(read), QStringLiteral("panel@example.org"),
                                                 QStringLiteral("boss@example.org")}));
}

void tst_ComposedMail::addressesThatBreakTheHeader_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("line break in the recipient") << "panel@example.org"
                                                 << "boss@example.org\r\nBcc: eve@example.net";
    QTest::newRow("LF in the sender") << "panel@example.org\nBcc: eve@example.net"
                                      << "boss@example.org";
    QTest::newRow("NUL") << "panel@example.org" << QStringLiteral("boss@example.org") + QChar(0);
    QTest::newRow("no sender") << ""
                               << "boss@example.org";
}

void tst_ComposedMail::addressesThatBreakTheHeader()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    ComposedMail mail = mailWith(QStringLiteral("s"), QStringLiteral("b"));
    mail.from = from;
    mail.to = to;
    QCOMPARE(composeMail(mail), QByteArray());
}

QTEST_APPLESS_MAIN(tst_ComposedMail)
#include "tst_composedmail.moc"
