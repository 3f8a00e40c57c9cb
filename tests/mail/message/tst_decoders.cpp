// The decoders under the message reader, each on its own: what they make
// of well-formed and of broken input.

#include "mail/message/contentfield.h"
#include "mail/message/encodedwords.h"
#include "mail/message/firstmailbox.h"
#include "mail/message/transferencoding.h"

#include <QTest>

using namespace mail;

class tst_Decoders : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void encodedWords_data();
    void encodedWords();
    void base64_data();
    void base64();
    void quotedPrintable_data();
    void quotedPrintable();
    void contentField_data();
    void contentField();
    void firstMailbox_data();
    void firstMailbox();
};

void tst_Decoders::encodedWords_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("decoded");

    QTest::newRow("plain") << QByteArray("device1 on") << "device1 on";
    QTest::newRow("Q, underscore") << QByteArray("=?utf-8?q?device1_on?=") << "device1 on";
    QTest::newRow("B") << QByteArray("=?UTF-8?B?ZGV2aWNlMSBvbg==?=") << "device1 on";
    QTest::newRow("blanks between words go") << QByteArray("=?utf-8?q?a?= \t =?utf-8?b?Yg==?=") << "ab";
    QTest::newRow("words side by side") << QByteArray("=?utf-8?q?a?==?utf-8?q?b?=") << "ab";
    QTest::newRow("blanks beside text stay") << QByteArray("x  =?utf-8?q?a?=\ty") << "x  a\ty";
    QTest::newRow("blanks at the ends stay") << QByteArray(" =?utf-8?q?a?= \t") << " a \t";
    QTest::newRow("Latin-1") << QByteArray("=?ISO-8859-1?Q?Gr=FC=DFe?=") << QString::fromUtf8("Grüße");
    QTest::newRow("language") << QByteArray("=?utf-8*de?q?a?=") << "a";
    QTest::newRow("UTF-16 is big-endian") << QByteArray("=?utf-16?b?AGEAYg==?=") << "ab";
    QTest::newRow("unknown charset keeps its bytes")
        << QByteArray("=?x-unknown-99?q?caf=C3=A9?=") << QString::fromUtf8("café");
    QTest::newRow("unknown encoding") << QByteArray("=?utf-8?x?a?=") << "=?utf-8?x?a?=";
    QTest::newRow("blank inside") << QByteArray("=?utf-8?q?a b?=") << "=?utf-8?q?a b?=";
    QTest::newRow("never closed") << QByteArray("=?utf-8?q?abc") << "=?utf-8?q?abc";
    QTest::newRow("no charset") << QByteArray("=??q?a?=") << "=??q?a?=";
    QTest::newRow("Q, broken escape") << QByteArray("=?utf-8?q?a=ZZ=4?=") << "a=ZZ=4";
    const QByteArray manyStarts = QByteArray("=?").repeated(20000);
    QTest::newRow("many starts, no word") << manyStarts << QString::fromLatin1(manyStarts);
    const QByteArray longWord = "=?utf-8?q?" + QByteArray(2000, 'a') + "?=";
    QTest::newRow("longer than any word") << longWord << QString::fromLatin1(longWord);
}

void tst_Decoders::encodedWords()
{
    QFETCH(QByteArray, text);
    const std::string decoded = decodeEncodedWords(std::string_view(text.constData(), size_t(text.size())));
    QTEST(QString::fromStdString(decoded), "decoded");
}

void tst_Decoders::base64_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("decoded");
    QTest::newRow("padded") << QByteArray("ZGV2aWNlMiBvbg==") << QByteArray("device2 on");
    QTest::newRow("one pad") << QByteArray("ZGV2aWNlMSBvbjE=") << QByteArray("device1 on1");
    QTest::newRow("lines and blanks") << QByteArray("ZGV2\r\naWNl MSBv\tbg==\r\n") << QByteArray("device1 on");
    QTest::newRow("short group at the end dropped") << QByteArray("ZGV2aWNlMSBvbg") << QByteArray("device1 o");
    QTest::newRow("outside the alphabet: all bits") << QByteArray("!!!!") << QByteArray("\xff\xff\xff");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_Decoders::base64()
{
    QFETCH(QByteArray, encoded);
    QTEST(QByteArray::fromStdString(decodeBase64(std::string_view(encoded.constData(), size_t(encoded.size())))),
          "decoded");
}

void tst_Decoders::quotedPrintable_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("decoded");
    QTest::newRow("escapes") << QByteArray("caf=C3=A9 =3D") << QByteArray("caf\xc3\xa9 =");
    QTest::newRow("lower case") << QByteArray("=c3=a9") << QByteArray("\xc3\xa9");
    QTest::newRow("soft breaks") << QByteArray("dev=\r\nice1=\n on") << QByteArray("device1 on");
    QTest::newRow("hard breaks stay") << QByteArray("a\r\nb\n") << QByteArray("a\r\nb\n");
    QTest::newRow("not hexadecimal counts as 0") << QByteArray("=ZZ=4=\n=G1") << QByteArray("\x00@\n\x01", 4);
    QTest::newRow("'=' at the end") << QByteArray("end=") << QByteArray("end");
    QTest::newRow("'=' and one more at the end") << QByteArray("end=4") << QByteArray("end");
}

void tst_Decoders::quotedPrintable()
{
    QFETCH(QByteArray, encoded);
    QTEST(
        QByteArray::fromStdString(decodeQuotedPrintable(std::string_view(encoded.constData(), size_t(encoded.size())))),
        "decoded");
}

void tst_Decoders::contentField_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subtype");
    QTest::addColumn<QString>("boundary");
    QTest::addColumn<QString>("charset");
    QTest::addColumn<bool>("hasBoundary");

    QTest::newRow("plain") << QByteArray(" text/plain") << "text"
                           << "plain"
                           << ""
                           << "" << false;
    QTest::newRow("parameters") << QByteArray(" multipart/mixed; boundary=\"b 0;x\"; charset=utf-8") << "multipart"
                                << "mixed"
                                << "b 0;x"
                                << "utf-8" << true;
    QTest::newRow("folded, blanks around")
        << QByteArray(" Multipart/Alternative ;\r\n\tBoundary = b1 ;\r\n charset=\"x\"") << "Multipart"
        << "Alternative"
        << "b1"
        << "x" << true;
    QTest::newRow("escaped quote") << QByteArray("multipart/mixed; boundary=\"a\\\"b\"") << "multipart"
                                   << "mixed"
                                   << "a\"b"
                                   << "" << true;
    QTest::newRow("the first of each") << QByteArray("text/plain; charset=a; charset=b; boundary=c; boundary=d")
                                       << "text"
                                       << "plain"
                                       << "c"
                                       << "a" << true;
    QTest::newRow("a quote never closed") << QByteArray("multipart/mixed; boundary=\"unclosed") << "multipart"
                                          << "mixed"
                                          << "unclosed"
                                          << "" << true;
    QTest::newRow("garbage") << QByteArray(";;;/;;; charset==\"") << ""
                             << ""
                             << ""
                             << "=\"" << false;
    QTest::newRow("disposition") << QByteArray(" attachment; filename=\"a;b.pdf\"") << "attachment"
                                 << ""
                                 << ""
                                 << "" << false;
    QTest::newRow("no subtype") << QByteArray("text") << "text"
                                << ""
                                << ""
                                << "" << false;
    QTest::newRow("parameter without a value") << QByteArray("text/plain; flowed; charset=latin1") << "text"
                                               << "plain"
                                               << ""
                                               << "latin1" << false;
}

void tst_Decoders::contentField()
{
    QFETCH(QByteArray, value);
    const ContentField field = ContentField::parse(std::string_view(value.constData(), size_t(value.size())));
    QTEST(QString::fromStdString(field.type), "type");
    QTEST(QString::fromStdString(field.subtype), "subtype");
    QTEST(QString::fromStdString(field.boundary), "boundary");
    QTEST(QString::fromStdString(field.charset), "charset");
    QTEST(field.hasBoundary, "hasBoundary");
}

void tst_Decoders::firstMailbox_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("address");

    QTest::newRow("bare") << QByteArray(" boss@example.org \t") << "boss@example.org";
    QTest::newRow("display name") << QByteArray(" Boss <boss@example.org>") << "boss@example.org";
    QTest::newRow("quoted display name with specials")
        << QByteArray(" \"Boss, <x@y>; (the)\" <boss@example.org>") << "boss@example.org";
    QTest::newRow("the first of a list") << QByteArray(" Panel <panel@example.org>, other@example.org")
                                         << "panel@example.org";
    QTest::newRow("empty entries passed over") << QByteArray(" , ,boss@example.org") << "boss@example.org";
    QTest::newRow("group") << QByteArray(" team: c@z.org, d@z.org;") << "c@z.org";
    QTest::newRow("group without members") << QByteArray(" undisclosed-recipients:;") << "";
    QTest::newRow("group without members, then a mailbox") << QByteArray(" g:; boss@example.org") << "";
    QTest::newRow("comments") << QByteArray(" (the boss) boss(at)@(in)example.org (work)") << "boss@example.org";
    QTest::newRow("nested comment") << QByteArray(" boss@example.org (a (b) c), x@y.org") << "boss@example.org";
    QTest::newRow("quoted local part") << QByteArray(" \"the boss\"@example.org") << "the boss@example.org";
    QTest::newRow("quoted '@'") << QByteArray(" \"a@b\"@example.org") << "a@b@example.org";
    QTest::newRow("folded") << QByteArray(" Boss\r\n <boss@example.org>") << "boss@example.org";
    QTest::newRow("UTF-8") << QByteArray(" Jürgen <jürgen@bücher.example>")
                           << QString::fromUtf8("jürgen@bücher.example");
    QTest::newRow("no domain") << QByteArray(" boss") << "";
    QTest::newRow("no local part") << QByteArray(" <@example.org>") << "";
    QTest::newRow("angle brackets in angle brackets") << QByteArray(" <<<@@@>>>") << "";
    QTest::newRow("angle bracket in the address") << QByteArray(" <<boss@example.org>") << "";
    QTest::newRow("garbage") << QByteArray(" ,,,;;;\"") << "";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("comment never closed") << QByteArray(" boss@example.org (a") << "boss@example.org";
}

void tst_Decoders::firstMailbox()
{
    QFETCH(QByteArray, value);
    QTEST(QString::fromStdString(mail::firstMailbox(std::string_view(value.constData(), size_t(value.size())))),
          "address");
}

QTEST_APPLESS_MAIN(tst_Decoders)
#include "tst_decoders.moc"
