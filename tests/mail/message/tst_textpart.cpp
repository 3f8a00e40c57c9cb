// Of a large message only its header and the beginning of its text part are
// read; the fields shown must be the same as from the whole message.

#include "mail/message/textpart.h"
#include "util/servers.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTest>

using namespace mail;

namespace {

// Appends whole lines until `size` is reached, so the result may overshoot by up to one byte less
// than a line: for 3 MiB, the 63-byte line of kText is repeated 49,933 times, giving 3,145,779
// bytes. An empty `line` would loop without end.
QByteArray repeatTo(const QByteArray &line, qsizetype size)
{
    QByteArray out;
    // Room for one extra line covers the overshoot, so the appends do not reallocate.
    out.reserve(size + line.size());
    while (out.size() < size)
        out += line;
    return out;
}

// Stops before the blank line: whatever is appended must bring its own Content-Type field and
// close the header, as multipart() and textPart() do.
const QByteArray kHeader = "From: Boss <boss@example.org>\r\nTo: panel@example.org\r\nSubject: device1 on\r\n"
                           "MIME-Version: 1.0\r\n";
const QByteArray kText = repeatTo("The quick brown fox jumps over the lazy dog, again and again.\r\n", 3 << 20);
// 76 is a multiple of 4, so every line is complete base64 by itself.
const QByteArray kAttachment = repeatTo(QByteArray(76, 'A') + "\r\n", 5 << 20);

// The result begins with its own Content-Type field, so it can follow kHeader directly or serve as
// a part of another multipart. A nested one needs a different `boundary`, or its delimiters would
// be taken for those of the outer one.
QByteArray multipart(const QByteArray &subtype, const QList<QByteArray> &parts, const QByteArray &boundary = "b0")
{
    QByteArray out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\npreamble\r\n";
    // By MIME's rules the CRLF before a delimiter belongs to the delimiter, so the one added after
    // `part` is not body text.
    for (const QByteArray &part : parts)
        out += "--" + boundary + "\r\n" + part + "\r\n";
    return out + "--" + boundary + "--\r\nepilogue\r\n";
}

// `extra` must consist of complete field lines, each ending in CRLF, because the blank line that
// closes the part's header comes straight after it.
QByteArray textPart(const QByteArray &type, const QByteArray &body, const QByteArray &extra = {})
{
    return "Content-Type: " + type + "\r\n" + extra + "\r\n" + body;
}

QByteArray attachmentPart()
{
    return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"report.bin\"\r\n\r\n"
           + kAttachment;
}

const QByteArray kDeepHeader = "From: boss@example.org\r\nTo: panel@example.org\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";

enum class TextAt { Top, Bottom };

// Multiparts `depth` levels deep, the message's own the first, each opened
// by a delimiter of the one around it in the fewest bytes: 100,000 levels
// in 5 MB. The command text is the first part of the outermost, or the
// innermost part.
QByteArray nested(int depth, TextAt at, bool closed = false)
{
    QByteArray out = kDeepHeader + "Content-Type: multipart/mixed; boundary=b1\r\n\r\n";
    if (at == TextAt::Top)
        out += "--b1\r\nContent-Type: text/plain\r\n\r\ndevice1 on\r\n";
    // Each round opens level + 1 inside `level`. With depth 2 the header names b1, the single
    // round writes `--b1` and a multipart naming b2, and the text below then follows `--b2`.
    for (int level = 1; level < depth; ++level)
        out += "--b" + QByteArray::number(level) + "\r\nContent-Type: multipart/mixed; boundary=b"
               + QByteArray::number(level + 1) + "\r\n\r\n";
    // With the command at the top the innermost text is a different one, so picking the deeper
    // part would show up as a wrong body.
    out += "--b" + QByteArray::number(depth) + "\r\nContent-Type: text/plain\r\n\r\n"
           + (at == TextAt::Bottom ? "device1 on" : "innermost");
    // Closes from the innermost level outwards. Without `closed` the loop does not run at all and
    // the message simply stops after its last text.
    for (int level = depth; closed && level >= 1; --level)
        out += "\r\n--b" + QByteArray::number(level) + "--";
    return out;
}

// `count` parts side by side, the last the command text.
QByteArray manyParts(int count, const QByteArray &type = "application/octet-stream")
{
    QByteArray out = kDeepHeader + "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    // Runs count - 1 times; the text part makes the total exactly `count`, which the rows on
    // either side of the limit of 1,000 parts depend on.
    for (int i = 1; i < count; ++i)
        out += "--b\r\nContent-Type: " + type + "\r\n\r\nx\r\n";
    return out + "--b\r\nContent-Type: text/plain\r\n\r\ndevice1 on\r\n--b--\r\n";
}

// Feeds `raw` to readTextPart() through a device and stores in `bytesRead` the position where
// reading stopped. `size` is the message size it is told, the real one if negative; tests pass
// kWholeMessageLimit + 1 so that a small message is handled like a large one.
MessageBytes scan(const QByteArray &raw, qint64 *bytesRead, qint64 size = -1)
{
    QByteArray copy = raw;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    MessageBytes message = readTextPart(buffer, size < 0 ? raw.size() : size);
    *bytesRead = buffer.pos();
    return message;
}

// Garbage is no address: the recording had "invalid@invalid", to which a
// reply would be sent, and "@@@".
const QStringList kReadOtherwise = {
    QStringLiteral("address-garbage.eml to: "),
    QStringLiteral("address-garbage.eml from: "),
};

} // namespace

// Compares up to three ways to the same fields: readSinglePartMessage() on the whole message as
// the reference, readMessageFields() from memory, and scan() followed by fieldsOf() from a stream.
// Qt Test runs each slot once per row of the `_data` slot of the same name.
class tst_TextPart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sameFieldsAsTheWholeMessage_data();
    void sameFieldsAsTheWholeMessage();
    void corpusScannedGivesTheSameFields();
    void hostileStructure_data();
    void hostileStructure();
    void flatteningTwiceChangesNothing_data();
    void flatteningTwiceChangesNothing();
    void singlePartMessageTakesThePartsStructure();
};

void tst_TextPart::sameFieldsAsTheWholeMessage_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("readsLittle"); // the text comes first: the rest is not read
    QTest::addColumn<QString>("body");

    const QByteArray utf8 = repeatTo("Grüße aus Köln, schöne Grüße.\r\n", 3 << 20);
    const QByteArray latin1Qp = repeatTo("Gr=FC=DFe aus K=F6ln=\r\n und so weiter.\r\n", 3 << 20);
    // Read whole, the text is cut at 1 MiB.
    const auto cut = [](const QString &text) { return text.left(kBodyLimit) + kBodyCutLine; };
    const QString text = cut(QString::fromLatin1(kText));

    QTest::newRow("one text part, 3 MB") << kHeader + "Content-Type: text/plain\r\n\r\n" + kText << true << text;
    QTest::newRow("no MIME at all, 3 MB") << QByteArray("From: boss@example.org\nSubject: big\n\n") + kText << true << text;
    QTest::newRow("text, then a 5 MB attachment")
        << kHeader + multipart("mixed", {textPart("text/plain; charset=us-ascii", kText), attachmentPart()}) << true
        << text;
    QTest::newRow("a 5 MB attachment, then short text")
        << kHeader + multipart("mixed", {attachmentPart(), textPart("text/plain", "device2 on\r\n")}) << false
        << "device2 on\r\n";
    QTest::newRow("base64 UTF-8 text")
        << kHeader
               + multipart("mixed", {textPart("text/plain; charset=utf-8", utf8.toBase64(QByteArray::Base64Encoding),
                                              "Content-Transfer-Encoding: base64\r\n"),
                                     attachmentPart()})
        << true << cut(QString::fromUtf8(utf8));
    QTest::newRow("quoted-printable Latin-1 text")
        << kHeader
               + multipart("mixed", {textPart("text/plain; charset=iso-8859-1", latin1Qp,
                                              "Content-Transfer-Encoding: quoted-printable\r\n"),
                                     attachmentPart()})
        << true << cut(QString::fromUtf8("Grüße aus Köln und so weiter.\r\n").repeated(3 << 18));
    QTest::newRow("alternative inside mixed, HTML first")
        << kHeader
               + multipart("mixed",
                           {multipart("alternative",
                                      {textPart("text/html", "<p>device3 on</p>"), textPart("text/plain", kText)}, "b1"),
                            attachmentPart()})
        << true << text;
    QTest::newRow("HTML only, then an attachment")
        << kHeader + multipart("mixed", {textPart("text/html", "<html><body><p>device4 on</p></body></html>"),
                                         attachmentPart()})
        << false << "device4 on";
    QTest::newRow("a text attachment is not the text")
        << kHeader
               + multipart("mixed", {textPart("text/plain", kText, "Content-Disposition: attachment\r\n"),
                                     textPart("text/plain", "the real text\r\n")})
        << false << "the real text\r\n";
    QTest::newRow("delimiter-like lines inside the text")
        << kHeader
               + multipart("mixed", {textPart("text/plain", "--b0x\r\n--b\r\n -- b0\r\n" + kText), attachmentPart()})
        << true << cut(QString::fromLatin1("--b0x\r\n--b\r\n -- b0\r\n" + kText));
    QTest::newRow("LF line ends")
        << QByteArray(kHeader + multipart("mixed", {textPart("text/plain", kText), attachmentPart()})).replace("\r\n", "\n")
        << true << cut(QString::fromLatin1(QByteArray(kText).replace("\r\n", "\n")));
}

void tst_TextPart::sameFieldsAsTheWholeMessage()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, readsLittle);
    qint64 bytesRead = 0;
    const MessageFields scanned = fieldsOf(scan(raw, &bytesRead));
    QFETCH(QString, body);
    // As the whole message reads: from memory, flattened there.
    const MessageFields whole = readMessageFields(raw.toStdString());
    for (const MessageFields &fields : {scanned, whole}) {
        QCOMPARE(fields.recipient, raw.contains("To: ") ? QStringLiteral("panel@example.org") : QString());
        QCOMPARE(fields.sender, QStringLiteral("boss@example.org"));
        QCOMPARE(fields.subject, raw.contains("Subject: big") ? QStringLiteral("big") : QStringLiteral("device1 on"));
        QCOMPARE(fields.body.size(), body.size());
        QVERIFY(fields.body == body);
    }
    if (readsLittle)
        QVERIFY2(bytesRead <= kHeaderLimit + kTextPartPrefix + 64 * 1024, qPrintable(QString::number(bytesRead)));
}

void tst_TextPart::corpusScannedGivesTheSameFields()
{
    // Flattened from memory, or scanned from a stream as a large message
    // would be, each gives the same fields; within the reader's bounds,
    // those recorded for the message read whole, but where the recorded
    // reader made up an address. (Beyond them a reader of the whole would
    // recurse for a minute: 3,000 levels.)
    const auto corpus = testutil::badmailCorpus();
    const QJsonObject recorded = testutil::badmailRecordedFields();
    QVERIFY(corpus.size() >= 30);
    int beyondBounds = 0;
    QStringList differences;
    for (const auto &[name, raw] : corpus) {
        QStringList problems;
        const MessageFields flattened = readMessageFields(raw.toStdString(), &problems);
        qint64 bytesRead = 0;
        QVERIFY2(fieldsOf(scan(raw, &bytesRead, kWholeMessageLimit + 1)) == flattened, qPrintable(name));
        const std::string flat = flattenMessage(raw.toStdString()).raw;
        QVERIFY2(flattenMessage(flat).raw == flat, qPrintable(name));
        if (problems.join(QLatin1Char('\n')).contains(QLatin1String("the rest not read"))) {
            ++beyondBounds;
            continue;
        }
        QVERIFY2(recorded.contains(name), qPrintable(name + QStringLiteral(": nothing recorded")));
        const QJsonObject expected = recorded.value(name).toObject();
        const std::pair<const char *, QString> read[] = {{"to", flattened.recipient},
                                                         {"subject", flattened.subject},
                                                         {"from", flattened.sender},
                                                         {"body", flattened.body},
                                                         {"authenticationResults", flattened.authenticationResults}};
        for (const auto &[field, value] : read)
            if (value != expected.value(QLatin1String(field)).toString())
                differences << QStringLiteral("%1 %2: %3").arg(name, QLatin1String(field), value.left(200));
    }
    QCOMPARE(differences, kReadOtherwise);
    QCOMPARE(beyondBounds, 1); // nested-3000-deep.eml
    QCOMPARE(recorded.size(), corpus.size() - beyondBounds);
}

void tst_TextPart::hostileStructure_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("problem"); // empty: none at all
    // Of a stream, at most this much is read (the reading ends at a bound); -1: no limit.
    QTest::addColumn<qint64>("readAtMost");

    const QString command = QStringLiteral("device1 on");
    const QString tooDeep = QStringLiteral("nested deeper than 256 levels");
    // What lies deeper than the bound is never seen: the text above it is.
    QTest::newRow("5,000 deep, command at the top") << nested(5000, TextAt::Top) << command << QString() << 4096LL;
    QTest::newRow("5,000 deep, command at the bottom") << nested(5000, TextAt::Bottom) << QString() << tooDeep
                                                       << 64 * 1024LL;
    QTest::newRow("5,000 deep, closed, command at the bottom")
        << nested(5000, TextAt::Bottom, true) << QString() << tooDeep << 64 * 1024LL;
    QTest::newRow("100,000 deep, command at the top") << nested(100000, TextAt::Top) << command << QString() << 4096LL;
    QTest::newRow("100,000 deep, command at the bottom")
        << nested(100000, TextAt::Bottom) << QString() << tooDeep << 64 * 1024LL;
    // This row and the next pin the limit: level 256 is still read, level 257 is not, and the
    // command below it is lost with a problem noted.
    QTest::newRow("256 deep: read to the bottom") << nested(256, TextAt::Bottom) << command << QString() << -1LL;
    QTest::newRow("257 deep") << nested(257, TextAt::Bottom) << QString() << tooDeep << -1LL;
    QByteArray htmlFirst = nested(5000, TextAt::Bottom);
    // Puts an HTML part ahead of the first delimiter of b1. The search includes the CRLF, so it
    // cannot match `--b10` or longer ones. The HTML is then the body, but the problem is still
    // reported.
    htmlFirst.insert(htmlFirst.indexOf("--b1\r\n"), "--b1\r\nContent-Type: text/html\r\n\r\n<p>device2 on</p>\r\n");
    QTest::newRow("HTML, then 5,000 deep") << htmlFirst << "device2 on" << tooDeep << 64 * 1024LL;
    QTest::newRow("1,000 parts: read to the last") << manyParts(1000) << command << QString() << -1LL;
    // The command is part 1,001, just past the limit, so the body stays empty.
    QTest::newRow("1,001 parts") << manyParts(1001) << QString() << "more than 1000 MIME parts" << -1LL;
    QTest::newRow("no boundary named: the first delimiter tells")
        << kDeepHeader + "Content-Type: multipart/mixed\r\n\r\npreamble\r\n--x\r\nContent-Type: text/plain\r\n\r\n"
                         "device1 on\r\n--x--\r\n"
        << command << QString() << -1LL;
    QTest::newRow("a boundary of 201 characters")
        << kDeepHeader + "Content-Type: multipart/mixed; boundary=" + QByteArray(201, 'b') + "\r\n\r\n--"
               + QByteArray(201, 'b') + "\r\nContent-Type: text/plain\r\n\r\ndevice1 on\r\n"
        << QString() << "boundary longer than 200 characters" << -1LL;
    // The same problem is met in 999 parts but must be reported once, which hostileStructure()
    // checks; the last part still yields the command.
    QTest::newRow("1,000 parts, each a multipart of a boundary too long")
        << manyParts(1000, "multipart/mixed; boundary=" + QByteArray(201, 'x')) << command
        << "boundary longer than 200 characters" << -1LL;
    // Each line is looked up among the open boundaries, not compared with each.
    QByteArray lookalikes = nested(256, TextAt::Bottom);
    // Removes the command so the lookalike lines become the start of the innermost text, then puts
    // it back at their end. `--b12x` begins like the delimiters of b1 and b12, both open here, but
    // equals neither, so every line must stay in the body.
    lookalikes.chop(int(qstrlen("device1 on")));
    lookalikes += QByteArray("--b12x\r\n").repeated(110000) + "device1 on";
    QTest::newRow("256 open, then 1 MB of lines like their delimiters")
        << lookalikes << QString::fromLatin1(QByteArray("--b12x\r\n").repeated(110000) + "device1 on") << QString()
        << -1LL;
}

void tst_TextPart::hostileStructure()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, body);
    QFETCH(QString, problem);
    QFETCH(qint64, readAtMost);
    // Read from memory, and from a stream as a large message is.
    QStringList fromMemory, fromStream;
    QElapsedTimer clock;
    clock.start();
    const MessageFields read = readMessageFields(raw.toStdString(), &fromMemory);
    const qint64 memoryMs = clock.restart();
    qint64 bytesRead = 0;
    const MessageFields scanned = fieldsOf(scan(raw, &bytesRead, kWholeMessageLimit + 1), &fromStream);
    const qint64 streamMs = clock.elapsed();
    qInfo().noquote() << raw.size() << "bytes:" << memoryMs << "ms from memory," << streamMs << "ms from a stream, of which"
                      << bytesRead << "bytes read";
    for (const auto &[fields, problems] : {std::pair(read, fromMemory), std::pair(scanned, fromStream)}) {
        QCOMPARE(fields.subject, QStringLiteral("deep"));
        QCOMPARE(fields.sender, QStringLiteral("boss@example.org"));
        QCOMPARE(fields.recipient, raw.contains("To: ") ? QStringLiteral("panel@example.org") : QString());
        QCOMPARE(fields.body.size(), body.size());
        QVERIFY(fields.body == body);
        if (problem.isEmpty())
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        else
            QVERIFY2(problems.join(QLatin1Char('\n')).contains(problem), qPrintable(problems.join(QLatin1Char('\n'))));
        // Each once, however often it was met.
        QStringList distinct = problems;
        QCOMPARE(distinct.removeDuplicates(), 0);
    }
    if (readAtMost >= 0)
        QVERIFY2(bytesRead <= readAtMost, qPrintable(QString::number(bytesRead)));
    // Well within a tick of the default 5 s, after which the next message is due.
    QVERIFY2(memoryMs < 5000 && streamMs < 5000, qPrintable(QStringLiteral("%1 ms, %2 ms").arg(memoryMs).arg(streamMs)));
}

void tst_TextPart::flatteningTwiceChangesNothing_data()
{
    // A large message is flattened as it is read, and again before its
    // fields are read: the second time must keep what the first kept.
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("subject");

    // Bare LFs on purpose: the 32 KiB limit counts bytes after conversion to CRLF. Judged by its
    // raw 27 KB, the longer Subject would be kept the first time and dropped the second.
    const QByteArray from = "From: boss@example.org\nTo: panel@example.org\n";
    // 8,000 and 9,000 lines: 24 and 27 KB, 32,012 and 36,012 bytes once each line ends in CRLF.
    QTest::newRow("a Subject of LF lines within 32 KiB")
        << from + "Subject: s" + QByteArray("\n x").repeated(8000) + "\n\ntext" << "s" + QString(" x").repeated(8000);
    QTest::newRow("a Subject of LF lines beyond 32 KiB")
        << from + "Subject: s" + QByteArray("\n x").repeated(9000) + "\n\ntext" << QString();
    // 11 bytes of `Subject: ss`, 8,189 folds of 4 bytes and the final CRLF make 32,769, against a
    // limit of 32,768.
    QTest::newRow("a Subject one byte beyond 32 KiB once its lines end in CRLF")
        << from + "Subject: ss" + QByteArray("\n x").repeated(8189) + "\n\ntext" << QString();
    QTest::newRow("line ends of CRs") << from + "Subject: s\r\r\r\n\ntext" << "s";
    QTest::newRow("a header that never ends") << from + "Subject: s" << "s";
    // Two address lines, 9,997 fillers and the Subject make 10,000.
    QTest::newRow("a header of 10,000 lines, the Subject the last")
        << from + QByteArray("X: y\n").repeated(9997) + "Subject: s\n\ntext" << "s";
}

void tst_TextPart::flatteningTwiceChangesNothing()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, subject);
    const std::string flat = flattenMessage(raw.toStdString()).raw;
    // Compared as QByteArray so that a failure prints the differing bytes.
    QCOMPARE(QByteArray::fromStdString(flattenMessage(flat).raw), QByteArray::fromStdString(flat));
    QCOMPARE(readMessageFields(raw.toStdString()).subject, subject);
    qint64 bytesRead = 0;
    QCOMPARE(fieldsOf(scan(raw, &bytesRead, kWholeMessageLimit + 1)).subject, subject);
}

void tst_TextPart::singlePartMessageTakesThePartsStructure()
{
    // The message's own Content-Type goes along with its folded second line, and the part's takes
    // its place. Of the part's fields only Content-Type and Content-Transfer-Encoding are carried
    // over, so X-Other is absent below, and MIME-Version is added.
    const std::string message = singlePartMessage(
        "From: a@x.org\r\nContent-Type: multipart/mixed;\r\n boundary=x\r\nSubject: s\r\n\r\n",
        "Content-Type: text/plain; charset=latin1\r\nX-Other: y\r\nContent-Transfer-Encoding:\r\n quoted-printable\r\n\r\n",
        "caf=E9");
    QCOMPARE(QString::fromStdString(message),
             QStringLiteral("From: a@x.org\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=latin1\r\n"
                            "Content-Transfer-Encoding:\r\n quoted-printable\r\n\r\ncaf=E9"));
    // Decoding needs both carried fields: quoted-printable turns `=E9` into one byte, and latin1
    // makes that byte an é.
    QCOMPARE(readMessageFields(message).body, QStringLiteral("café"));
}

QTEST_APPLESS_MAIN(tst_TextPart)
#include "tst_textpart.moc"
