// Raw messages to the four shown texts, and the mail settings' URLs.

#include "commands/commandtable.h"
#include "mail/endpoint.h"
#include "mail/mailclient.h"
#include "mail/messagefields.h"

#include <QTest>

using namespace mail;

class tst_MessageFields : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fields_data();
    void fields();
    void exactText_data();
    void exactText();
    void longBodyIsCut();
    void malformedGivesWhatCanBeRead();
    void addresses_data();
    void addresses();
};

void tst_MessageFields::fields_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("body");

    QTest::newRow("plain") << QByteArray("From: Boss <boss@example.org>\r\nTo: Panel <panel@example.org>, "
                                         "other@example.org\r\nSubject: device1 on\r\n\r\nhello\r\n")
                           << "panel@example.org" << "device1 on" << "boss@example.org" << "hello\r\n";
    QTest::newRow("encoded subject") << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: =?UTF-8?B?ZGV2aWNlMSBvbg==?=\n\n")
                                     << "b@y.org" << "device1 on" << "a@x.org" << "";
    QTest::newRow("latin-1 quoted-printable")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?=\nMIME-Version: 1.0\n"
                      "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
                      "Gr=FC=DFe=\n aus K=F6ln")
        << "b@y.org" << QString::fromUtf8("Grüße") << "a@x.org" << QString::fromUtf8("Grüße aus Köln");
    QTest::newRow("base64 without newline")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: x\nContent-Type: text/plain; charset=utf-8\n"
                      "Content-Transfer-Encoding: base64\n\nZGV2aWNlMiBvbg==\n")
        << "b@y.org" << "x" << "a@x.org" << "device2 on";
    QTest::newRow("alternative takes plain")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: s\nMIME-Version: 1.0\n"
                      "Content-Type: multipart/alternative; boundary=BB\n\n--BB\nContent-Type: text/plain\n\n"
                      "status\n--BB\nContent-Type: text/html\n\n<p>status</p>\n--BB--\n")
        << "b@y.org" << "s" << "a@x.org" << "status";
    QTest::newRow("html only")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: s\nMIME-Version: 1.0\nContent-Type: text/html\n\n"
                      "<html><head><style>p{}</style></head><body><b>device3</b> on &amp; off</body></html>\n")
        << "b@y.org" << "s" << "a@x.org" << "device3 on & off";
    QTest::newRow("attachment only")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: s\nMIME-Version: 1.0\n"
                      "Content-Type: multipart/mixed; boundary=BB\n\n--BB\nContent-Type: application/pdf\n"
                      "Content-Disposition: attachment; filename=a.pdf\nContent-Transfer-Encoding: base64\n\nJVBERg==\n--BB--\n")
        << "b@y.org" << "s" << "a@x.org" << "";
    QTest::newRow("group recipient") << QByteArray("From: a@x.org\nTo: team: c@z.org, d@z.org;\nSubject: s\n\nb")
                                     << "c@z.org" << "s" << "a@x.org" << "b";
    QTest::newRow("no headers") << QByteArray("\nbody only") << "" << "" << "" << "body only";
    QTest::newRow("raw utf-8 headers") << QByteArray("From: jürgen@example.org\nTo: b@y.org\nSubject: Grüße\n\nx")
                                       << "b@y.org" << QString::fromUtf8("Grüße") << QString::fromUtf8("jürgen@example.org")
                                       << "x";
}

void tst_MessageFields::fields()
{
    QFETCH(QByteArray, raw);
    QStringList problems;
    const MessageFields fields = readMessageFields(raw.toStdString(), &problems);
    QTEST(fields.recipient, "to");
    QTEST(fields.subject, "subject");
    QTEST(fields.sender, "from");
    QTEST(fields.body, "body");
}

void tst_MessageFields::exactText_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("command"); // empty: none

    QTest::newRow("subject") << QByteArray("Subject: device2 on\r\n\r\nx") << "device2 on" << "x" << "device2 on";
    QTest::newRow("subject, trailing space") << QByteArray("Subject: device2 on \r\n\r\nx") << "device2 on "
                                             << "x" << "";
    QTest::newRow("subject, trailing tab") << QByteArray("Subject: device2 on\t\n\nx") << "device2 on\t" << "x" << "";
    QTest::newRow("no space after the colon") << QByteArray("Subject:device3 on\n\nx") << "device3 on" << "x"
                                              << "device3 on";
    QTest::newRow("folded") << QByteArray("Subject: device2\r\n on\r\n\r\nx") << "device2 on" << "x"
                            << "device2 on";
    QTest::newRow("folded before a tab") << QByteArray("Subject: device2\r\n\ton\r\n\r\nx") << "device2\ton"
                                         << "x" << "";
    QTest::newRow("folded, trailing space") << QByteArray("Subject: device2\r\n on \r\n\r\nx") << "device2 on "
                                            << "x" << "";
    QTest::newRow("folded after the colon") << QByteArray("Subject:\r\n status\r\n\r\nx") << "status" << "x"
                                            << "status";
    QTest::newRow("last line, trailing space") << QByteArray("Subject: status ") << "status " << "" << "";
    QTest::newRow("encoded word") << QByteArray("Subject: =?utf-8?q?device1_on?=\r\n\r\nx") << "device1 on" << "x"
                                  << "device1 on";
    QTest::newRow("encoded word, trailing space")
        << QByteArray("Subject: =?utf-8?q?device1_on_?=\r\n\r\nx") << "device1 on " << "x" << "";
    QTest::newRow("encoded word, space after it")
        << QByteArray("Subject: =?utf-8?q?device1_on?= \r\n\r\nx") << "device1 on " << "x" << "";
    QTest::newRow("encoded words folded")
        << QByteArray("Subject: =?utf-8?q?device1?=\r\n =?utf-8?q?_on?=\r\n\r\nx") << "device1 on" << "x"
        << "device1 on";
    QTest::newRow("body") << QByteArray("Subject: s\r\n\r\ndevice3 on") << "s" << "device3 on" << "device3 on";
    QTest::newRow("body, trailing blanks") << QByteArray("Subject: s\r\n\r\ndevice3 on \t") << "s"
                                           << "device3 on \t" << "";
    QTest::newRow("body, line ends") << QByteArray("Subject: s\r\n\r\ndevice3 on\r\n\r\n") << "s"
                                     << "device3 on\r\n\r\n" << "";
    QTest::newRow("quoted-printable body, encoded space")
        << QByteArray("Subject: s\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ndevice3 on=20") << "s"
        << "device3 on " << "";
}

void tst_MessageFields::exactText()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, command);
    // The address lines end in blanks as well; an address keeps none.
    const MessageFields fields =
        readMessageFields(("From: a@x.org \t\r\nTo: b@y.org\t\r\n" + raw).toStdString());
    QCOMPARE(fields.subject, subject);
    QCOMPARE(fields.body, body);
    QCOMPARE(fields.sender, QStringLiteral("a@x.org"));
    QCOMPARE(fields.recipient, QStringLiteral("b@y.org"));
    const commands::Command *found = commands::findCommand(fields.subject, fields.body);
    QCOMPARE(found ? QString::fromLatin1(found->text) : QString(), command);
}

void tst_MessageFields::longBodyIsCut()
{
    const QByteArray text(3 * kBodyLimit, 'x');
    const MessageFields fields =
        readMessageFields(("From: a@x.org\nTo: b@y.org\nSubject: big\n\n" + text).toStdString());
    QCOMPARE(fields.subject, QStringLiteral("big"));
    QCOMPARE(fields.body.size(), kBodyLimit + kBodyCutLine.size());
    QVERIFY(fields.body.endsWith(kBodyCutLine));
}

void tst_MessageFields::malformedGivesWhatCanBeRead()
{
    QStringList problems;
    const MessageFields fields = readMessageFields(
        "From: a@x.org\nTo: b@y.org\nSubject: device1 on\nContent-Type: multipart/mixed; boundary=\"unclosed\n"
        "Content-Transfer-Encoding: base64\n\n--unclosed\n\xff\xfe!!!! not base64 @@@\n",
        &problems);
    QCOMPARE(fields.subject, QStringLiteral("device1 on"));
    QCOMPARE(fields.sender, QStringLiteral("a@x.org"));
}

void tst_MessageFields::addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("deliverable");
    QTest::newRow("plain") << "boss@example.org" << true;
    QTest::newRow("plus") << "boss+panel@mail.example.org" << true;
    QTest::newRow("no domain") << "boss" << false;
    QTest::newRow("two ats") << "a@b@c" << false;
    QTest::newRow("space") << "boss @example.org" << false;
    QTest::newRow("header injection") << "boss@example.org\r\nBcc: eve@example.net" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_MessageFields::addresses()
{
    QFETCH(QString, address);
    QTEST(MailClient::isDeliverableAddress(address), "deliverable");
}

QTEST_GUILESS_MAIN(tst_MessageFields)
#include "tst_messagefields.moc"
