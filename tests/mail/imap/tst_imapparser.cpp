// Server responses to values, and the bounds that turn a hostile or broken
// server into a clean error instead of unbounded memory.

#include "mail/imap/imapparser.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <memory>

using namespace mail;

namespace {

// Feeds the bytes in pieces of `piece` bytes and collects the responses.
QList<ImapResponse> parseAll(const QByteArray &bytes, qsizetype piece, qsizetype literalLimit, QString *error)
{
    // One parser for all the pieces, since a response may begin in one and end in another: it
    // keeps what it has not used yet between the calls of feed().
    ImapResponseParser parser;
    parser.setLiteralLimit(literalLimit);
    QList<ImapResponse> responses;
    // The last piece is the remainder: 10 bytes in pieces of 4 go in as 4, 4 and 2. `piece` must
    // be above zero, or the loop would not advance.
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        parser.feed(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
        // One piece can complete several responses, so the parser is emptied before it is fed
        // again.
        for (;;) {
            ImapResponse response;
            const auto status = parser.next(&response, error);
            // An error ends the parse for good. The caller gets the responses completed before it,
            // and `error` filled by the parser.
            if (status == ImapResponseParser::Status::Error)
                return responses;
            if (status == ImapResponseParser::Status::NeedMore)
                break;
            responses << response;
        }
    }
    return responses;
}

// The values' texts in order, lists opened; NIL as "NIL".
QByteArrayList leaves(const std::vector<ImapValue> &values)
{
    QByteArrayList out;
    for (const ImapValue &value : values) {
        if (value.kind == ImapValue::Kind::List)
            out += leaves(value.items);
        else
            out += value.kind == ImapValue::Kind::Nil ? QByteArray("NIL") : value.text;
    }
    return out;
}

} // namespace

class tst_ImapParser : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void responses_data();
    void responses();
    void astrings_data();
    void astrings();
    void fetchWithLiteralInAnyPieces();
    void bounds_data();
    void bounds();
    void listsAsDeepAsALine();
    void unclosedSectionsInOnePass();
};

void tst_ImapParser::responses_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind"); // ImapResponse::Kind
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<int>("number"); // -1: none
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("values");

    const int untagged = int(ImapResponse::Kind::Untagged), tagged = int(ImapResponse::Kind::Tagged);
    QTest::newRow("greeting") << QByteArray("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n") << untagged << QByteArray()
                              << -1 << QByteArray("OK") << QByteArray("CAPABILITY IMAP4rev1 IDLE")
                              << QByteArray("ready") << 0;
    QTest::newRow("tagged no") << QByteArray("d7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n") << tagged
                               << QByteArray("d7") << -1 << QByteArray("NO") << QByteArray("AUTHENTICATIONFAILED")
                               << QByteArray("Authentication failed.") << 0;
    QTest::newRow("exists") << QByteArray("* 23 EXISTS\r\n") << untagged << QByteArray() << 23 << QByteArray("EXISTS")
                            << QByteArray() << QByteArray() << 0;
    QTest::newRow("lower-case name") << QByteArray("* 2 expunge\r\n") << untagged << QByteArray() << 2
                                     << QByteArray("EXPUNGE") << QByteArray() << QByteArray() << 0;
    QTest::newRow("capability") << QByteArray("* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\n") << untagged
                                << QByteArray() << -1 << QByteArray("CAPABILITY") << QByteArray() << QByteArray() << 3;
    QTest::newRow("largest number") << QByteArray("* 4294967295 EXISTS\r\n") << untagged << QByteArray()
                                    << int(0xffffffffu) << QByteArray("EXISTS") << QByteArray() << QByteArray() << 0;
    QTest::newRow("continuation") << QByteArray("+ idling\r\n") << int(ImapResponse::Kind::Continuation)
                                  << QByteArray() << -1 << QByteArray() << QByteArray() << QByteArray("idling") << 0;
    QTest::newRow("empty continuation") << QByteArray("+\r\n") << int(ImapResponse::Kind::Continuation)
                                        << QByteArray() << -1 << QByteArray() << QByteArray() << QByteArray() << 0;
    // Status text may end in braces: it is text, never a literal's announcement.
    QTest::newRow("greeting ending in {3}") << QByteArray("* OK IMAP ready for user {3}\r\n") << untagged
                                            << QByteArray() << -1 << QByteArray("OK") << QByteArray()
                                            << QByteArray("IMAP ready for user {3}") << 0;
    QTest::newRow("tagged text ending in {3}") << QByteArray("d2 NO [ALERT] try {3}\r\n") << tagged
                                               << QByteArray("d2") << -1 << QByteArray("NO") << QByteArray("ALERT")
                                               << QByteArray("try {3}") << 0;
    QTest::newRow("continuation ending in {3}") << QByteArray("+ send {3}\r\n") << int(ImapResponse::Kind::Continuation)
                                                << QByteArray() << -1 << QByteArray() << QByteArray()
                                                << QByteArray("send {3}") << 0;
    // A response code ends at its first ']'; the text after it may hold more.
    QTest::newRow("a code ends at its bracket") << QByteArray("* OK [UIDVALIDITY 3] Work] is ready\r\n") << untagged
                                                << QByteArray() << -1 << QByteArray("OK") << QByteArray("UIDVALIDITY 3")
                                                << QByteArray("Work] is ready") << 0;
    QTest::newRow("a tagged code ends at its bracket")
        << QByteArray("d5 NO [TRYCREATE] no folder ]a]\r\n") << tagged << QByteArray("d5") << -1 << QByteArray("NO")
        << QByteArray("TRYCREATE") << QByteArray("no folder ]a]") << 0;
    // Brackets are part of an atom; a line full of them is read in one pass.
    QByteArray brackets = "* FLAGS (X";
    while (brackets.size() < ImapResponseParser::kMaxLineLength - 8)
        brackets += "[]";
    QTest::newRow("a line of brackets") << brackets + ")\r\n" << untagged << QByteArray() << -1 << QByteArray("FLAGS")
                                        << QByteArray() << QByteArray() << 1;
    // A '[' that no ']' closes is an ATOM-CHAR like any other.
    QByteArray opened = "* FLAGS (X";
    while (opened.size() < ImapResponseParser::kMaxLineLength - 8)
        opened += "[";
    QTest::newRow("a line of unclosed brackets") << opened + ")\r\n" << untagged << QByteArray() << -1
                                                 << QByteArray("FLAGS") << QByteArray() << QByteArray() << 1;
}

void tst_ImapParser::responses()
{
    QFETCH(QByteArray, line);
    QString error;
    // With a literal limit of 0, braces mistaken for a literal's announcement end in an error
    // instead of going unnoticed.
    const QList<ImapResponse> parsed = parseAll(line, line.size(), 0, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(parsed.size(), 1);
    const ImapResponse &r = parsed.front();
    QTEST(int(r.kind), "kind");
    QTEST(r.tag, "tag");
    QTEST(r.number ? int(*r.number) : -1, "number");
    QTEST(r.name, "name");
    QTEST(r.code, "code");
    QTEST(r.text, "text");
    QTEST(int(r.values.size()), "values");
}

// Folder names as LIST gives them: an astring's atom takes ']' (resp-specials),
// a section's ']' ends only the section.
void tst_ImapParser::astrings_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArrayList>("leaves");
    QTest::addColumn<int>("values");

    QTest::newRow("Work]") << QByteArray("* LIST (\\HasNoChildren) \".\" Work]\r\n")
                           << QByteArrayList{"\\HasNoChildren", ".", "Work]"} << 3;
    QTest::newRow("a]b") << QByteArray("* LIST () \"/\" a]b\r\n") << QByteArrayList{"/", "a]b"} << 3;
    QTest::newRow("] alone") << QByteArray("* LIST () \".\" ]\r\n") << QByteArrayList{".", "]"} << 3;
    QTest::newRow("]] with no separator") << QByteArray("* LSUB () NIL ]]\r\n") << QByteArrayList{"NIL", "]]"} << 3;
    QTest::newRow("a section, then ]") << QByteArray("* LIST () \".\" Work[2]]\r\n")
                                       << QByteArrayList{".", "Work[2]]"} << 3;
    QTest::newRow("Work[") << QByteArray("* LIST () \".\" Work[\r\n") << QByteArrayList{".", "Work["} << 3;
    QTest::newRow("[ alone") << QByteArray("* LIST () \".\" [\r\n") << QByteArrayList{".", "["} << 3;
    QTest::newRow("]a[") << QByteArray("* LIST (\\X[) \".\" ]a[\r\n") << QByteArrayList{"\\X[", ".", "]a["} << 3;
    QTest::newRow("a[b") << QByteArray("* LIST () \".\" a[b\r\n") << QByteArrayList{".", "a[b"} << 3;
    QTest::newRow("quoted") << QByteArray("* LIST () \".\" \"Work]\"\r\n") << QByteArrayList{".", "Work]"} << 3;
    QTest::newRow("as a literal") << QByteArray("* LIST () \".\" {5}\r\nWork]\r\n") << QByteArrayList{".", "Work]"}
                                  << 3;
    QTest::newRow("in a list, before its end") << QByteArray("* LIST (\\X] \\Y]) \".\" x]\r\n")
                                               << QByteArrayList{"\\X]", "\\Y]", ".", "x]"} << 3;
    QTest::newRow("a section keeps its spaces")
        << QByteArray("* 2 FETCH (BODY[HEADER.FIELDS (TO)]<0> NIL UID 9])\r\n")
        << QByteArrayList{"BODY[HEADER.FIELDS (TO)]<0>", "NIL", "UID", "9]"} << 1;
}

void tst_ImapParser::astrings()
{
    QFETCH(QByteArray, line);
    QString error;
    for (const qsizetype piece : {qsizetype(1), line.size()}) {
        const QList<ImapResponse> parsed = parseAll(line, piece, 16, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(parsed.size(), 1);
        QTEST(leaves(parsed.front().values), "leaves");
        QTEST(int(parsed.front().values.size()), "values");
    }
}

void tst_ImapParser::fetchWithLiteralInAnyPieces()
{
    // A body full of the protocol's own signs: line ends, a closing parenthesis, a literal marker
    // and a quote that is never closed. Only counting its 34 bytes gets past it; looking for an
    // end mark would stop too soon.
    const QByteArray body("Subject: device1 on\r\n\r\n) {5}\r\n\"x\r\n");
    const QByteArray bytes = "* 3 FETCH (UID 41 FLAGS (\\Seen $Label) ENVELOPE (NIL \"a \\\"q\\\" b\") BODY[]<0> {"
                             + QByteArray::number(body.size()) + "}\r\n" + body + ")\r\nd4 OK done\r\n";
    // A piece of one byte cuts every token and every CR from its LF. The last size brings both
    // responses in one feed, so the second must come from what is left over.
    for (const qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(7), bytes.size()}) {
        QString error;
        // The limit equals the body's size, so a literal of exactly the allowed length must pass.
        const QList<ImapResponse> parsed = parseAll(bytes, piece, body.size(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(parsed.size(), 2);
        const ImapResponse &fetch = parsed.front();
        QCOMPARE(fetch.name, QByteArray("FETCH"));
        QCOMPARE(fetch.number, 3u);
        // A lookup that finds nothing gives null, so each item is checked before it is used.
        QVERIFY(fetch.fetchItem("UID"));
        QCOMPARE(fetch.fetchItem("UID")->number(), 41u);
        const ImapValue *flags = fetch.fetchItem("FLAGS");
        QVERIFY(flags && flags->kind == ImapValue::Kind::List);
        QCOMPARE(flags->items.size(), size_t(2));
        const ImapValue *envelope = fetch.fetchItem("ENVELOPE");
        QVERIFY(envelope && envelope->items.size() == 2);
        // NIL keeps a kind of its own, so that an absent field is not mistaken for an empty
        // string.
        QCOMPARE(int(envelope->items[0].kind), int(ImapValue::Kind::Nil));
        // The quotes around the string and the backslashes inside it are gone from the value.
        QCOMPARE(envelope->items[1].text, QByteArray("a \"q\" b"));
        // The brackets and the <0> belong to the item's name and must be part of the lookup.
        const ImapValue *bodyItem = fetch.fetchItem("BODY[]<0>");
        QVERIFY(bodyItem);
        QCOMPARE(bodyItem->text, body);
        // Proves that the parser found its place again right behind the literal and the closing
        // parenthesis.
        QCOMPARE(parsed[1].tag, QByteArray("d4"));
    }
}

void tst_ImapParser::bounds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qsizetype>("literalLimit");
    QTest::addColumn<QString>("error");

    QByteArray manyLiterals = "* 1 FETCH (";
    for (int i = 0; i <= ImapResponseParser::kMaxLiterals; ++i)
        manyLiterals += "X {1}\r\nx ";
    manyLiterals += ")\r\n";

    QTest::newRow("endless line") << QByteArray("* OK ") + QByteArray(ImapResponseParser::kMaxLineLength, 'x')
                                  << qsizetype(0) << "a line longer than";
    QTest::newRow("literal beyond what was asked") << QByteArray("* 1 FETCH (BODY[] {2147483648}\r\nabc")
                                                   << qsizetype(1000) << "more than the 1000 asked for";
    QTest::newRow("literal where none was asked") << QByteArray("* CAPABILITY {1}\r\nx\r\n") << qsizetype(0)
                                                  << "more than the 0 asked for";
    QTest::newRow("too many literals") << manyLiterals << qsizetype(10) << "literals in one response";
    const qsizetype part = 600 * 1024;
    QByteArray heavy = "* 1 FETCH (";
    for (int i = 0; i < 3; ++i)
        heavy += "X {" + QByteArray::number(part) + "}\r\n" + QByteArray(part, 'x') + ' ';
    heavy += ")\r\n";
    QTest::newRow("literals beyond the response's bound") << heavy << part << "literals of";
    QTest::newRow("a list closed that was never opened") << QByteArray("* 1 FETCH (UID 4))\r\n") << qsizetype(0)
                                                         << "never opened";
    QTest::newRow("a literal inside a line") << QByteArray("* 1 FETCH (X {1} Y)\r\n") << qsizetype(10)
                                             << "malformed literal";
    QTest::newRow("unclosed list") << QByteArray("* 1 FETCH (UID 4\r\n") << qsizetype(0) << "list not closed";
    QTest::newRow("unclosed quote") << QByteArray("* 1 FETCH (X \"abc)\r\n") << qsizetype(0) << "quoted string";
    QTest::newRow("tagged non-status") << QByteArray("d1 FETCH (UID 1)\r\n") << qsizetype(0) << "is not OK, NO or BAD";
    QTest::newRow("no tag") << QByteArray(" OK\r\n") << qsizetype(0) << "without a tag";
    QTest::newRow("negative literal") << QByteArray("* 1 FETCH (X {-66}\r\n\r\nh)\r\n") << qsizetype(10)
                                      << "malformed literal";
    QTest::newRow("bad literal marker") << QByteArray("* 1 FETCH (X {1x}\r\n") << qsizetype(10) << "malformed literal";
}

void tst_ImapParser::bounds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qsizetype, literalLimit);
    QFETCH(QString, error);
    QString got;
    const QList<ImapResponse> parsed = parseAll(bytes, 4096, literalLimit, &got);
    QVERIFY2(got.contains(error), qPrintable(got));
    // The response that broke a bound must not be handed out in part. Each row holds a single
    // response, so nothing may come before the error.
    QVERIFY(parsed.isEmpty());
}

// A structure nests as deep as a line allows (a message of many nested
// parts comes back so from a real server): parsed, copied and freed on a
// thread with a small stack, as nothing of it may recurse per level.
void tst_ImapParser::listsAsDeepAsALine()
{
    // The parentheses take up the bound less 128 bytes. The rest of the line needs 40, so the
    // whole stays just within it.
    const int depth = int(ImapResponseParser::kMaxLineLength / 2 - 64);
    const QByteArray line = "* 1 FETCH (UID 7 BODYSTRUCTURE " + QByteArray(depth, '(') + "\"TEXT\""
                            + QByteArray(depth, ')') + ")\r\n";
    QString error;
    // Stays -1 when the parse yields no single response, which differs from a structure found
    // without any nesting (0).
    int found = -1;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        const QList<ImapResponse> parsed = parseAll(line, 4096, 0, &error);
        if (parsed.size() != 1)
            return;
        const ImapValue *structure = parsed.front().fetchItem("BODYSTRUCTURE");
        // The copy and the original are both freed at the end of this block, so copying and
        // freeing run on the small stack too.
        const ImapValue copy = *structure;
        found = 0;
        // Goes down by pointer, one level a step. For (("TEXT")) it counts the outer and the inner
        // list and stops at the string, so the result is 2.
        for (const ImapValue *at = &copy; at->kind == ImapValue::Kind::List && at->items.size() == 1; at = &at->items[0])
            ++found;
    }));
    // Has to be set before start() to have an effect. At this depth a call per level would need
    // far more than 256 KiB.
    thread->setStackSize(256 * 1024);
    thread->start();
    // Both results are written by the thread, so they are read only after it has ended.
    QVERIFY(thread->wait(60000));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(found, depth);
}

// 4 MiB of sections that no ']' closes, as BODY alone has them: a
// search for the close from each would take seconds; the scan takes
// milliseconds. Other atoms' '[' is no section.
void tst_ImapParser::unclosedSectionsInOnePass()
{
    const int count = 4 * 1024 * 1024 / 6;
    const QByteArray line = "* 1 FETCH (" + QByteArray("BODY[ ").repeated(count) + "X[[[ Y[ [)\r\n";
    ImapResponseParser parser;
    parser.setLineLimit(line.size());
    parser.feed(line);
    QElapsedTimer clock;
    clock.start();
    ImapResponse response;
    QString error;
    QCOMPARE(parser.next(&response, &error), ImapResponseParser::Status::Response);
    qInfo() << "parsed in" << clock.elapsed() << "ms";
    QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()));
    const QByteArrayList parsed = leaves(response.values);
    QCOMPARE(parsed.size(), count + 3);
    QCOMPARE(parsed.count("BODY["), count);
    QCOMPARE(parsed.mid(count), (QByteArrayList{"X[[[", "Y[", "["}));
}

// Needs no application object: the parser uses no event loop.
QTEST_APPLESS_MAIN(tst_ImapParser)
#include "tst_imapparser.moc"
