// Of a large message only its header and the beginning of its text part are
// read; the fields shown must be the same as from the whole message.

#include "mail/textpart.h"
#include "util/servers.h"

#include <QBuffer>
#include <QDir>
#include <QTest>

using namespace mail;

namespace {

QByteArray repeatTo(const QByteArray &line, qsizetype size)
{
    QByteArray out;
    out.reserve(size + line.size());
    while (out.size() < size)
        out += line;
    return out;
}

const QByteArray kHeader = "From: Boss <boss@example.org>\r\nTo: panel@example.org\r\nSubject: device1 on\r\n"
                           "MIME-Version: 1.0\r\n";
const QByteArray kText = repeatTo("The quick brown fox jumps over the lazy dog, again and again.\r\n", 3 << 20);
const QByteArray kAttachment = repeatTo(QByteArray(76, 'A') + "\r\n", 5 << 20);

QByteArray multipart(const QByteArray &subtype, const QList<QByteArray> &parts, const QByteArray &boundary = "b0")
{
    QByteArray out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\npreamble\r\n";
    for (const QByteArray &part : parts)
        out += "--" + boundary + "\r\n" + part + "\r\n";
    return out + "--" + boundary + "--\r\nepilogue\r\n";
}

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

MessageBytes scan(const QByteArray &raw, qint64 *bytesRead, qint64 size = -1)
{
    QByteArray copy = raw;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    MessageBytes message = readTextPart(buffer, size < 0 ? raw.size() : size);
    *bytesRead = buffer.pos();
    return message;
}

} // namespace

class tst_TextPart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sameFieldsAsTheWholeMessage_data();
    void sameFieldsAsTheWholeMessage();
    void corpusScannedGivesTheSameFields();
    void singlePartMessageTakesThePartsStructure();
};

void tst_TextPart::sameFieldsAsTheWholeMessage_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("readsLittle"); // the text comes first: the rest is not read

    const QByteArray utf8 = repeatTo("Grüße aus Köln, schöne Grüße.\r\n", 3 << 20);
    const QByteArray latin1Qp = repeatTo("Gr=FC=DFe aus K=F6ln=\r\n und so weiter.\r\n", 3 << 20);

    QTest::newRow("one text part, 3 MB") << kHeader + "Content-Type: text/plain\r\n\r\n" + kText << true;
    QTest::newRow("no MIME at all, 3 MB") << QByteArray("From: boss@example.org\nSubject: big\n\n") + kText << true;
    QTest::newRow("text, then a 5 MB attachment")
        << kHeader + multipart("mixed", {textPart("text/plain; charset=us-ascii", kText), attachmentPart()}) << true;
    QTest::newRow("a 5 MB attachment, then short text")
        << kHeader + multipart("mixed", {attachmentPart(), textPart("text/plain", "device2 on\r\n")}) << false;
    QTest::newRow("base64 UTF-8 text")
        << kHeader
               + multipart("mixed", {textPart("text/plain; charset=utf-8", utf8.toBase64(QByteArray::Base64Encoding),
                                              "Content-Transfer-Encoding: base64\r\n"),
                                     attachmentPart()})
        << true;
    QTest::newRow("quoted-printable Latin-1 text")
        << kHeader
               + multipart("mixed", {textPart("text/plain; charset=iso-8859-1", latin1Qp,
                                              "Content-Transfer-Encoding: quoted-printable\r\n"),
                                     attachmentPart()})
        << true;
    QTest::newRow("alternative inside mixed, HTML first")
        << kHeader
               + multipart("mixed",
                           {multipart("alternative",
                                      {textPart("text/html", "<p>device3 on</p>"), textPart("text/plain", kText)}, "b1"),
                            attachmentPart()})
        << true;
    QTest::newRow("HTML only, then an attachment")
        << kHeader + multipart("mixed", {textPart("text/html", "<html><body><p>device4 on</p></body></html>"),
                                         attachmentPart()})
        << false;
    QTest::newRow("a text attachment is not the text")
        << kHeader
               + multipart("mixed", {textPart("text/plain", kText, "Content-Disposition: attachment\r\n"),
                                     textPart("text/plain", "the real text\r\n")})
        << false;
    QTest::newRow("delimiter-like lines inside the text")
        << kHeader
               + multipart("mixed", {textPart("text/plain", "--b0x\r\n--b\r\n -- b0\r\n" + kText), attachmentPart()})
        << true;
    QTest::newRow("LF line ends")
        << QByteArray(kHeader + multipart("mixed", {textPart("text/plain", kText), attachmentPart()})).replace("\r\n", "\n")
        << true;
}

void tst_TextPart::sameFieldsAsTheWholeMessage()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, readsLittle);
    qint64 bytesRead = 0;
    const MessageFields scanned = fieldsOf(scan(raw, &bytesRead));
    const MessageFields whole = readMessageFields(raw.toStdString());
    QCOMPARE(scanned.recipient, whole.recipient);
    QCOMPARE(scanned.sender, whole.sender);
    QCOMPARE(scanned.subject, whole.subject);
    QCOMPARE(scanned.body.size(), whole.body.size());
    QVERIFY(scanned.body == whole.body);
    QVERIFY(!whole.body.isEmpty());
    if (readsLittle)
        QVERIFY2(bytesRead <= kHeaderLimit + kTextPartPrefix + 64 * 1024, qPrintable(QString::number(bytesRead)));
}

void tst_TextPart::corpusScannedGivesTheSameFields()
{
    // Small messages are read whole; scanned anyway, each gives the same fields.
    const auto corpus = testutil::badmailCorpus();
    QVERIFY(corpus.size() >= 30);
    for (const auto &[name, raw] : corpus) {
        qint64 bytesRead = 0;
        const MessageFields scanned = fieldsOf(scan(raw, &bytesRead, kWholeMessageLimit + 1));
        QVERIFY2(scanned == readMessageFields(raw.toStdString()), qPrintable(name));
    }
}

void tst_TextPart::singlePartMessageTakesThePartsStructure()
{
    const std::string message = singlePartMessage(
        "From: a@x.org\r\nContent-Type: multipart/mixed;\r\n boundary=x\r\nSubject: s\r\n\r\n",
        "Content-Type: text/plain; charset=latin1\r\nX-Other: y\r\nContent-Transfer-Encoding:\r\n quoted-printable\r\n\r\n",
        "caf=E9");
    QCOMPARE(QString::fromStdString(message),
             QStringLiteral("From: a@x.org\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=latin1\r\n"
                            "Content-Transfer-Encoding:\r\n quoted-printable\r\n\r\ncaf=E9"));
    QCOMPARE(readMessageFields(message).body, QStringLiteral("café"));
}

QTEST_APPLESS_MAIN(tst_TextPart)
#include "tst_textpart.moc"
