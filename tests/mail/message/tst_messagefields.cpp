// Raw messages to the four shown texts, and the mail settings' URLs.

#include "commands/commandtable.h"
#include "mail/net/endpoint.h"
#include "mail/mailclient.h"
#include "mail/message/messagefields.h"
#include "util/memory.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <malloc.h>

using namespace mail;
using namespace testutil;

namespace {

// How much resident memory reading the message took at its peak, in kB:
// freed memory is first given back, and the peak started again from what is in use.
qint64 peakMemoryOfReading(const std::string &raw, MessageFields *fields, QStringList *problems)
{
    ::malloc_trim(0);
    // Writing 5 to this file makes Linux set the process's peak, VmHWM, back to its present
    // resident size. Without it, an earlier and larger peak would hide that of this reading.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (!refs.open(QIODevice::WriteOnly) || refs.write("5") != 1)
        return -1;
    // QFile holds the byte in its buffer until it is closed, so this must come before the memory
    // is measured.
    refs.close();
    // The caller's copy of the raw message is already in memory here and so is not counted. What
    // is counted is the reading and what it leaves in the fields and problems.
    const qint64 before = memoryKb("VmRSS");
    *fields = readMessageFields(raw, problems);
    return memoryKb("VmHWM") - before;
}

// Ends after a complete field but without the empty line that closes a header, so a row can put
// more fields before or after it. Each use must add that line itself.
const QByteArray kShownFields = "From: boss@example.org\r\nTo: panel@example.org\r\nSubject: device1 on\r\n";

} // namespace

// Most tests build a raw message, pass it through readMessageFields() and compare the texts that
// come out. Addresses and HTML are also tested directly on the functions that handle them. The
// hostile rows add bounds on time or memory, so they depend on the machine as well as on the
// result.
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
    void htmlText_data();
    void htmlText();
    void hostileHtml_data();
    void hostileHtml();
    void hostileHeader_data();
    void hostileHeader();
};

void tst_MessageFields::fields_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("body");

    // Only the first of two recipients is given, and the display names are dropped. The body keeps
    // its line end.
    QTest::newRow("plain") << QByteArray("From: Boss <boss@example.org>\r\nTo: Panel <panel@example.org>, "
                                         "other@example.org\r\nSubject: device1 on\r\n\r\nhello\r\n")
                           << "panel@example.org" << "device1 on" << "boss@example.org" << "hello\r\n";
    QTest::newRow("encoded subject") << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: =?UTF-8?B?ZGV2aWNlMSBvbg==?=\n\n")
                                     << "b@y.org" << "device1 on" << "a@x.org" << "";
    // In quoted-printable an equals sign at the end of a line joins it to the next, so the body
    // becomes one line. FC, DF and F6 are ü, ß and ö in Latin-1, in the encoded subject as in the
    // body.
    QTest::newRow("latin-1 quoted-printable")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?=\nMIME-Version: 1.0\n"
                      "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
                      "Gr=FC=DFe=\n aus K=F6ln")
        << "b@y.org" << QString::fromUtf8("Grüße") << "a@x.org" << QString::fromUtf8("Grüße aus Köln");
    // The line end after the BASE64 text belongs to the encoding, so none appears in the body.
    QTest::newRow("base64 without newline")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: x\nContent-Type: text/plain; charset=utf-8\n"
                      "Content-Transfer-Encoding: base64\n\nZGV2aWNlMiBvbg==\n")
        << "b@y.org" << "x" << "a@x.org" << "device2 on";
    // The line end before a boundary belongs to the boundary, so the body is "status" without one.
    QTest::newRow("alternative takes plain")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: s\nMIME-Version: 1.0\n"
                      "Content-Type: multipart/alternative; boundary=BB\n\n--BB\nContent-Type: text/plain\n\n"
                      "status\n--BB\nContent-Type: text/html\n\n<p>status</p>\n--BB--\n")
        << "b@y.org" << "s" << "a@x.org" << "status";
    QTest::newRow("html only")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: s\nMIME-Version: 1.0\nContent-Type: text/html\n\n"
                      "<html><head><style>p{}</style></head><body><b>device3</b> on &amp; off</body></html>\n")
        << "b@y.org" << "s" << "a@x.org" << "device3 on & off";
    // Without a text part the body is empty. The attachment is not shown in its place, and the
    // other three fields are still read.
    QTest::newRow("attachment only")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: s\nMIME-Version: 1.0\n"
                      "Content-Type: multipart/mixed; boundary=BB\n\n--BB\nContent-Type: application/pdf\n"
                      "Content-Disposition: attachment; filename=a.pdf\nContent-Transfer-Encoding: base64\n\nJVBERg==\n--BB--\n")
        << "b@y.org" << "s" << "a@x.org" << "";
    // The parts are searched in depth: the plain part inside the nested alternative comes before
    // the footer, and the two are not joined.
    QTest::newRow("alternative, then a footer: the first plain part")
        << QByteArray("From: a@x.org\nTo: b@y.org\nSubject: s\nContent-Type: multipart/mixed; boundary=a\n\n--a\n"
                      "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nstatus\n--b\n"
                      "Content-Type: text/html\n\n<p>status</p>\n--b--\n--a\nContent-Type: text/plain\n\nthe list's footer\n--a--\n")
        << "b@y.org" << "s" << "a@x.org" << "status";
    // For a group, the first member is the recipient, not the group's name.
    QTest::newRow("group recipient") << QByteArray("From: a@x.org\nTo: team: c@z.org, d@z.org;\nSubject: s\n\nb")
                                     << "c@z.org" << "s" << "a@x.org" << "b";
    // The empty first line ends the header before it has any field, so the three header texts are
    // empty and the rest is body.
    QTest::newRow("no headers") << QByteArray("\nbody only") << "" << "" << "" << "body only";
    QTest::newRow("raw utf-8 headers") << QByteArray("From: jürgen@example.org\nTo: b@y.org\nSubject: Grüße\n\nx")
                                       << "b@y.org" << QString::fromUtf8("Grüße") << QString::fromUtf8("jürgen@example.org")
                                       << "x";
}

void tst_MessageFields::fields()
{
    QFETCH(QByteArray, raw);
    QStringList problems;
    // The problems are collected but not compared in this test; hostileHeader() checks them.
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
    // A command must match to the last character. The blank is kept in the subject, and with it no
    // command is found.
    QTest::newRow("subject, trailing space") << QByteArray("Subject: device2 on \r\n\r\nx") << "device2 on "
                                             << "x" << "";
    QTest::newRow("subject, trailing tab") << QByteArray("Subject: device2 on\t\n\nx") << "device2 on\t" << "x" << "";
    QTest::newRow("no space after the colon") << QByteArray("Subject:device3 on\n\nx") << "device3 on" << "x"
                                              << "device3 on";
    // Unfolding takes out the line end and keeps the blank after it, so this subject becomes
    // "device2 on". In the next row the kept blank is a tab, and the command no longer matches.
    QTest::newRow("folded") << QByteArray("Subject: device2\r\n on\r\n\r\nx") << "device2 on" << "x"
                            << "device2 on";
    QTest::newRow("folded before a tab") << QByteArray("Subject: device2\r\n\ton\r\n\r\nx") << "device2\ton"
                                         << "x" << "";
    QTest::newRow("folded, trailing space") << QByteArray("Subject: device2\r\n on \r\n\r\nx") << "device2 on "
                                            << "x" << "";
    // Here the kept blank comes before the text and is dropped like the one usual after the colon,
    // so the command is found.
    QTest::newRow("folded after the colon") << QByteArray("Subject:\r\n status\r\n\r\nx") << "status" << "x"
                                            << "status";
    // The message ends within the header, with no line end and no empty line. The subject is still
    // read whole, blank included.
    QTest::newRow("last line, trailing space") << QByteArray("Subject: status ") << "status " << "" << "";
    // An underscore in a q-encoded word stands for a space.
    QTest::newRow("encoded word") << QByteArray("Subject: =?utf-8?q?device1_on?=\r\n\r\nx") << "device1 on" << "x"
                                  << "device1 on";
    QTest::newRow("encoded word, trailing space")
        << QByteArray("Subject: =?utf-8?q?device1_on_?=\r\n\r\nx") << "device1 on " << "x" << "";
    QTest::newRow("encoded word, space after it")
        << QByteArray("Subject: =?utf-8?q?device1_on?= \r\n\r\nx") << "device1 on " << "x" << "";
    // Blanks between two encoded words, the fold included, are dropped. The space in the result
    // comes from the underscore in the second word.
    QTest::newRow("encoded words folded")
        << QByteArray("Subject: =?utf-8?q?device1?=\r\n =?utf-8?q?_on?=\r\n\r\nx") << "device1 on" << "x"
        << "device1 on";
    // The subject "s" is no command here, so the one in the body is found.
    QTest::newRow("body") << QByteArray("Subject: s\r\n\r\ndevice3 on") << "s" << "device3 on" << "device3 on";
    QTest::newRow("body, trailing blanks") << QByteArray("Subject: s\r\n\r\ndevice3 on \t") << "s"
                                           << "device3 on \t" << "";
    // Line ends count as text too: a body that goes on after the command, even with only these,
    // matches none.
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
    // Both texts are passed on exactly as read, so a blank trimmed or added while reading would
    // change which command is found.
    const commands::Command *found = commands::findCommand(fields.subject, fields.body);
    // A null result becomes an empty string, which is how the rows write "no command".
    QCOMPARE(found ? QString::fromLatin1(found->text) : QString(), command);
}

void tst_MessageFields::longBodyIsCut()
{
    // One byte per character, so the sizes in bytes and in characters can be compared directly.
    const QByteArray text(3 * kBodyLimit, 'x');
    const MessageFields fields =
        readMessageFields(("From: a@x.org\nTo: b@y.org\nSubject: big\n\n" + text).toStdString());
    QCOMPARE(fields.subject, QStringLiteral("big"));
    // The line that tells of the cut is added on top of the limit, not counted within it.
    QCOMPARE(fields.body.size(), kBodyLimit + kBodyCutLine.size());
    QVERIFY(fields.body.endsWith(kBodyCutLine));
}

void tst_MessageFields::malformedGivesWhatCanBeRead()
{
    // The boundary's quote is never closed and the body is no valid BASE64. Only the subject and
    // sender are compared, so this fixes neither the body nor which problems are noted.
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
    // Written into a header, the line break would end the field and start a Bcc field of its own.
    QTest::newRow("header injection") << "boss@example.org\r\nBcc: eve@example.net" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_MessageFields::addresses()
{
    QFETCH(QString, address);
    QTEST(MailClient::isDeliverableAddress(address), "deliverable");
}

void tst_MessageFields::htmlText_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");

    // The title's text is left out, as is the style's.
    QTest::newRow("page") << "<html><head><title>t</title><style>p{}</style></head><body><b>device3</b> on &amp; off"
                             "</body></html>"
                          << "device3 on & off";
    QTest::newRow("line breaks") << "one<br>two<BR/>three<br class=x>four" << "one\ntwo\nthree\nfour";
    // The item ends with both </li> and </ul>, yet one line break separates c from d. The three
    // closing tags after e leave none at the end.
    QTest::newRow("block ends") << "<p>a</p><div>b</div ><ul><li>c</li></ul><h1>d</h1><table><tr><td>e</td></tr></table>"
                                << "a\nb\nc\nd\ne";
    // These tag names begin like p and h1, whose closing tags end a line. The whole name must
    // match.
    QTest::newRow("not block ends") << "<pre>a</pre><header>b</header><span>c</span>" << "abc";
    // The script goes as a whole, so neither its comparison nor the </p> in its string reaches the
    // text.
    QTest::newRow("script with tags inside, close tag with blanks")
        << "<script type=\"text/javascript\">if (a < b) document.write('</p>');</script \n>shown" << "shown";
    QTest::newRow("elements hidden in any case") << "<SCRIPT>x</script><Style>y</STYLE>z" << "z";
    // Each element ends at the first closing tag after it. Reaching to the last one would swallow
    // b and d.
    QTest::newRow("one after another") << "<style>a</style>b<style>c</style>d<script>e</script>f" << "bdf";
    // Without a closing tag only the tag itself is removed, so the text after it is not lost.
    QTest::newRow("a script never closed is a tag") << "<script>never closed <b>bold</b>" << "never closed bold";
    // The first closing tag ends the outer script, whatever was opened inside. The second has
    // nothing to close and is removed as an ordinary tag.
    QTest::newRow("scripts nested") << "<script><script></script>after</script>" << "after";
    // References are replaced once: "&amp;lt;" gives "&lt;" and is not read again as "<".
    QTest::newRow("named references")
        << "&lt;b&gt; &quot;q&quot; &apos;s&apos; &amp;lt; a&nbsp;b" << QString::fromUtf8("<b> \"q\" 's' &lt; a\u00A0b");
    QTest::newRow("numeric references") << "&#65;&#x42;&#X43;&#0068; &#x1F600;" << QString::fromUtf8("ABCD \U0001F600");
    // Zero, half of a surrogate pair, 1114112 (one past U+10FFFF) and a number too large for an
    // integer are left as written. Names are matched by case, so "&AMP;" stays too.
    QTest::newRow("references to no character")
        << "&#0; &#xD800; &#1114112; &#99999999999999999999; &bogus; &AMP;"
        << "&#0; &#xD800; &#1114112; &#99999999999999999999; &bogus; &AMP;";
    QTest::newRow("no references") << "& &; &#; &#x; &#12a; &amp" << "& &; &#; &#x; &#12a; &amp";
    // What lies between "<" and the next ">" is taken for a tag, so " 4 and 5 " is lost and the
    // blanks on both sides of it remain. The last "<" has no ">" after it and stays.
    QTest::newRow("comparisons") << "3 < 4 and 5 > 2, x < y" << "3  2, x < y";
    QTest::newRow("comment") << "<!-- a comment -->text" << "text";
    QTest::newRow("blanks around") << "  <p> device4 on </p>\n" << "device4 on";
}

void tst_MessageFields::htmlText()
{
    QFETCH(QString, html);
    QTEST(textOfHtml(html), "text");
}

void tst_MessageFields::hostileHtml_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("body");

    const QString command = QStringLiteral("<p>device2 on</p>");
    // Searching the rest of the text anew for each missing closing tag would take time that grows
    // with the square of the length: 100,000 searches through up to 800,000 characters.
    QTest::newRow("800 KB of <script> never closed") << command + QStringLiteral("<script>").repeated(100000)
                                                     << "device2 on";
    // Without a ">" these are not tags, so all of them must come out as text, after the line break
    // that ends the paragraph.
    QTest::newRow("800 KB of <style> without a '>'") << command + QStringLiteral("<style").repeated(133000)
                                                     << "device2 on\n" + QStringLiteral("<style").repeated(133000);
    QTest::newRow("800 KB of script elements") << QStringLiteral("<script>x</script>").repeated(45000) + command
                                               << "device2 on";
    QTest::newRow("800 KB of '<' without '>'") << command + QStringLiteral("<").repeated(800000)
                                               << "device2 on\n" + QStringLiteral("<").repeated(800000);
    QTest::newRow("800 KB of '&#' without ';'") << command + QStringLiteral("&#1").repeated(270000)
                                                << "device2 on\n" + QStringLiteral("&#1").repeated(270000);
    // Each five-character reference shrinks to one letter, so 800,000 characters become 160,000.
    QTest::newRow("800 KB of references") << command + QStringLiteral("&#65;").repeated(160000)
                                          << "device2 on\n" + QStringLiteral("A").repeated(160000);
}

void tst_MessageFields::hostileHtml()
{
    QFETCH(QString, html);
    QFETCH(QString, body);
    const std::string raw =
        (kShownFields + "Content-Type: text/html; charset=utf-8\r\n\r\n" + html.toUtf8()).toStdString();
    // The message is complete before the clock starts, so only the reading is timed.
    QElapsedTimer clock;
    clock.start();
    const MessageFields fields = readMessageFields(raw);
    const qint64 ms = clock.elapsed();
    qInfo().noquote() << raw.size() << "bytes of HTML read in" << ms << "ms";
    QCOMPARE(fields.subject, QStringLiteral("device1 on"));
    // The sizes are compared first because a failure then gives two numbers, while the check of
    // the long texts below tells only that they differ.
    QCOMPARE(fields.body.size(), body.size());
    QVERIFY(fields.body == body);
    // Well within a tick of the default 5 s, after which the next message is due.
    QVERIFY2(ms < 5000, qPrintable(QString::number(ms)));
}

void tst_MessageFields::hostileHeader_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("problem"); // empty: none

    // At 8 bytes a line, 10,000 lines are 80,000 bytes, so of the two bounds in the text below,
    // these fields pass the one on lines first.
    const QByteArray fields200k = QByteArray("Xx: ab\r\n").repeated(200000); // 1.6 MB
    const QString tooLong = QStringLiteral("a header longer than 256 KiB or 10000 lines");
    const QString to = QStringLiteral("panel@example.org"), from = QStringLiteral("boss@example.org");
    QTest::newRow("small") << kShownFields + "\r\nx" << to << from << "device1 on" << QString();
    QTest::newRow("200,000 fields after those shown") << kShownFields + fields200k + "\r\nx" << to << from << "device1 on"
                                                      << tooLong;
    // The shown fields lie beyond what is read of the header and come out empty. The body is still
    // expected, so its start must be found past that point.
    QTest::newRow("200,000 fields before those shown") << fields200k + kShownFields + "\r\nx" << QString() << QString() << QString()
                                                       << tooLong;
    // The first of several Subject fields counts, here the one in kShownFields.
    QTest::newRow("200,000 Subject fields: the first")
        << kShownFields + QByteArray("Subject: device2 on\r\n").repeated(200000) + "\r\nx" << to << from
        << "device1 on" << tooLong;
    QTest::newRow("a field folded over 200,000 lines")
        << kShownFields + "X-Junk: a" + QByteArray("\r\n b").repeated(200000) + "\r\n\r\nx" << to << from
        << "device1 on" << tooLong;
    // The valid address comes first, but a field over its bound is dropped whole: the row that
    // uses this expects no recipient, not the first one.
    QByteArray groups = "From: boss@example.org\r\nSubject: device1 on\r\nTo: panel@example.org";
    for (int i = 0; i < 100000; ++i)
        groups += ", g" + QByteArray::number(i) + ": m@example.org;";
    // Cut short, it could read as another: "device1 on" without what follows.
    QTest::newRow("a Subject folded beyond 10,000 lines")
        << "From: boss@example.org\r\nTo: panel@example.org\r\nSubject: device1 on" + QByteArray("\r\n ").repeated(12000)
               + "x\r\n\r\nx"
        << to << from << QString() << "the Subject field goes on beyond what is read of the header: left out";
    QByteArray toFields; // each within its bound: only the first is read
    // One field is 21 + 900 * 9 + 2 = 8123 bytes, within 8 KiB, and thirty are 243,690, within 256
    // KiB. No problem may be noted, and the memory bound must hold all the same.
    for (int field = 0; field < 30; ++field) {
        toFields += "To: panel@example.org";
        for (int i = 0; i < 900; ++i)
            toFields += ", g: a@b;";
        toFields += "\r\n";
    }
    QTest::newRow("30 To fields of 8 KiB") << "From: boss@example.org\r\nSubject: device1 on\r\n" + toFields + "\r\nx"
                                           << to << from << "device1 on" << QString();
    QTest::newRow("a To of 100,000 groups") << groups + "\r\n\r\nx" << QString() << from << "device1 on"
                                            << "the To field is longer than 8 KiB: left out";
    // The words add up to 2.3 million bytes on one line. The subject is left empty instead of
    // being cut, since its beginning alone would read as a command.
    QTest::newRow("a Subject of 100,000 encoded words")
        << "From: boss@example.org\r\nTo: panel@example.org\r\nSubject: "
               + QByteArray("=?utf-8?q?device1_on?= ").repeated(100000) + "\r\n\r\nx"
        << to << from << QString() << "the Subject field is longer than 32 KiB: left out";
}

void tst_MessageFields::hostileHeader()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, subject);
    QFETCH(QString, problem);
    MessageFields fields;
    QStringList problems;
    // The cost of reading a small message is the base against which the large one is judged.
    const qint64 small = peakMemoryOfReading((kShownFields + "\r\nx").toStdString(), &fields, &problems);
    // Converted before the measurement, so that this copy is not counted as memory used by the
    // reading.
    const std::string message = raw.toStdString();
    QElapsedTimer clock;
    clock.start();
    // Clears what the small message may have noted, so that only the problems of this row are
    // checked.
    problems.clear();
    const qint64 peak = peakMemoryOfReading(message, &fields, &problems);
    qInfo().noquote() << message.size() << "bytes read in" << clock.elapsed() << "ms, peak" << peak
                      << "kB more memory; a small message" << small << "kB";
    // Must come before the next check: a failed measurement gives -1, which would pass as a small
    // peak.
    QVERIFY2(small >= 0 && peak >= 0, "/proc/self/clear_refs cannot be written");
    // The reading may take up to 10 MiB more than that of the small message, whatever the row's
    // size.
    QVERIFY2(peak < small + 10 * 1024, qPrintable(QString::number(peak)));
    QTEST(fields.recipient, "to");
    QTEST(fields.sender, "from");
    QCOMPARE(fields.subject, subject);
    QCOMPARE(fields.body, QStringLiteral("x"));
    const QString noted = problems.join(QLatin1Char('\n'));
    // A row without a problem demands an empty list. Otherwise the expected text need only be
    // among those noted, since one message can break several bounds: the 100,000 groups exceed 8
    // KiB for the field and 256 KiB for the header.
    QVERIFY2(problem.isEmpty() ? problems.isEmpty() : noted.contains(problem), qPrintable(noted));
}

QTEST_GUILESS_MAIN(tst_MessageFields)
#include "tst_messagefields.moc"
