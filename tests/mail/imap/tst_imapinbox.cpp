// The IMAP client against canned answers on a real socket: what a lying
// server or someone on the line sends must never pass as the server's word,
// and the forms the protocol allows must all work.

#include "mail/imap/imapinbox.h"
#include "util/cannedserver.h"

#include <QElapsedTimer>
#include <QTest>

using namespace mail;
using namespace testutil;

namespace {

const QByteArray kGreeting = "* OK hi\r\n";
// The answer to the client's first command, d1. With AUTH=PLAIN and SASL-IR offered the sign-in
// takes a single line, so one answer (d2) completes it and the folder's commands begin at d3.
const QByteArray kCapabilities = "* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\nd1 OK\r\n";
// The answer that opens a folder under the given tag: examined(3, 2) tells of 2 messages and
// completes d3. The tag has to be the number the client has reached by then, which differs with
// the commands sent before it.
QByteArray examined(int tag, int count)
{
    return "* " + QByteArray::number(count) + " EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\nd" + QByteArray::number(tag)
           + " OK [READ-ONLY] open\r\n";
}

// What someone on the line puts behind the server's agreement to STARTTLS:
// the whole session, in plain text.
const QByteArray kInjected = "* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\nd3 OK\r\nd4 OK in\r\n" + examined(5, 42);

// How far a session goes. Refresh and Read come after a successful open, so their rows need the
// opening answers first and then one for the further command.
enum class Step { Open, Refresh, Read };

} // namespace

// Lets a Step be a column of the test table. It stands outside the unnamed namespace because the
// macro specialises a Qt template, which has to be done at global scope.
Q_DECLARE_METATYPE(Step)

class tst_ImapInbox : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void session_data();
    void session();
    void folder_data();
    void folder();
    void floodEndsAtTheDeadline_data();
    void floodEndsAtTheDeadline();
    void madeAnewOnce();
    void uidValidity_data();
    void uidValidity();
};

void tst_ImapInbox::session_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArrayList>("answers");
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("error"); // empty: the step succeeds
    QTest::addColumn<QByteArrayList>("sent"); // lines the client must have sent, in order

    const QString user = QStringLiteral("panel");
    const QByteArray password = "secret";
    const QByteArray startTls = "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN SASL-IR\r\nd1 OK\r\n";
    const QByteArray signedIn = "d2 OK in\r\n";
    QTest::newRow("STARTTLS: injected answers read with its OK")
        << user << password << kGreeting << QByteArrayList{startTls, "d2 OK go\r\n" + kInjected} << Step::Open
        << "more after agreeing to TLS" << QByteArrayList{};
    // The OK padded to exactly what the client reads at once: the rest waits in the socket.
    QByteArray padded = "d2 OK go";
    padded += QByteArray(64 * 1024 - padded.size() - 2, 'x') + "\r\n";
    QTest::newRow("STARTTLS: injected answers in the socket")
        << user << password << kGreeting << QByteArrayList{startTls, padded + kInjected} << Step::Open
        << "more after agreeing to TLS" << QByteArrayList{};
    QTest::newRow("greeting ending in {3}")
        << user << password << QByteArray("* OK IMAP ready for user {3}\r\n")
        << QByteArrayList{kCapabilities, signedIn, examined(3, 2)} << Step::Open << QString() << QByteArrayList{};
    const QByteArray loginOnly = "* CAPABILITY IMAP4rev1\r\nd1 OK\r\n";
    QTest::newRow("LOGIN, 8-bit password as a literal")
        << user << QByteArray("geh\xc3\xabim") << kGreeting
        << QByteArrayList{loginOnly, "+ go\r\n", signedIn, examined(3, 2)} << Step::Open << QString()
        << QByteArrayList{"d2 LOGIN \"panel\" {7}\r\n", "geh\xc3\xabim\r\n"};
    QTest::newRow("LOGIN, 8-bit user as a literal")
        << QStringLiteral("j\u00fcrgen") << QByteArray("pa\"ss") << kGreeting
        << QByteArrayList{loginOnly, "+ go\r\n", signedIn, examined(3, 2)} << Step::Open << QString()
        << QByteArrayList{"d2 LOGIN {7}\r\n", "j\xc3\xbcrgen \"pa\\\"ss\"\r\n"};
    QTest::newRow("AUTHENTICATE LOGIN, the only password mechanism")
        << user << password << kGreeting
        << QByteArrayList{"* CAPABILITY IMAP4rev1 AUTH=LOGIN LOGINDISABLED\r\nd1 OK\r\n", "+ VXNlcm5hbWU6\r\n",
                          "+ UGFzc3dvcmQ6\r\n", signedIn, examined(3, 2)}
        << Step::Open << QString()
        << QByteArrayList{"d2 AUTHENTICATE LOGIN\r\n", "cGFuZWw=\r\n", "c2VjcmV0\r\n"};
    const QByteArrayList opened{kCapabilities, signedIn, examined(3, 2)};
    // Courier keeps no UIDs for a read-only session; every other server is examined.
    QTest::newRow("courier: the folder selected")
        << user << password
        << QByteArray("* OK [CAPABILITY IMAP4rev1 IDLE] Courier-IMAP ready. Copyright 1998-2018 Double Precision, Inc.\r\n")
        << opened << Step::Open << QString() << QByteArrayList{"d3 SELECT INBOX\r\n"};
    QTest::newRow("any other server: the folder examined")
        << user << password << kGreeting << opened << Step::Open << QString() << QByteArrayList{"d3 EXAMINE INBOX\r\n"};
    QTest::newRow("fewer messages without EXPUNGE")
        << user << password << kGreeting << (opened + QByteArrayList{"* 1 EXISTS\r\nd4 OK\r\n"}) << Step::Refresh
        << "1 messages after 2, without EXPUNGE" << QByteArrayList{};
    QTest::newRow("one UID for two messages")
        << user << password << kGreeting
        << (opened + QByteArrayList{"* 1 FETCH (UID 5)\r\n* 2 FETCH (UID 5)\r\nd4 OK\r\n"}) << Step::Read
        << "UID 5 for message 2 is out of order" << QByteArrayList{};
    QTest::newRow("one UID for two messages, the later first")
        << user << password << kGreeting
        << (opened + QByteArrayList{"* 2 FETCH (UID 5)\r\n* 1 FETCH (UID 5)\r\nd4 OK\r\n"}) << Step::Read
        << "UID 5 for message 1 is out of order" << QByteArrayList{};
    QTest::newRow("a message's UID changed")
        << user << password << kGreeting
        << (opened + QByteArrayList{"* 1 FETCH (UID 5)\r\n* 1 FETCH (UID 6)\r\n* 2 FETCH (UID 7)\r\nd4 OK\r\n"})
        << Step::Read << "message 1 changed its UID" << QByteArrayList{};
    QTest::newRow("UIDs backwards")
        << user << password << kGreeting
        << (opened + QByteArrayList{"* 1 FETCH (UID 6)\r\n* 2 FETCH (UID 5)\r\nd4 OK\r\n"}) << Step::Read
        << "UID 5 for message 2 is out of order" << QByteArrayList{};
}

namespace {

// What a session left behind, whether it succeeded or not, so that the test slots can judge it
// after the client is done.
struct Outcome {
    QString error; // empty: the step succeeded
    bool folderMissing = false;
    // Stays -1 when the session ends in an error, so a failure cannot be taken for an empty
    // folder.
    int count = -1;
    QByteArrayList received;
};

// Opens the folder, takes the one further step if asked, and turns an exception into text in the
// Outcome. Nothing is judged here, so rows that expect an error and rows that expect none can
// share it.
Outcome runSession(const QString &user, const QByteArray &password, const QByteArray &greeting,
                   const QByteArrayList &answers, Step step, const QString &folder = QStringLiteral("INBOX"))
{
    // Declared before the client, so it is destroyed after it and the client never outlives its
    // server.
    CannedServer server(greeting, answers);
    ImapSettings settings;
    settings.endpoint.kind = Endpoint::Kind::Imap;
    settings.endpoint.host = QStringLiteral("127.0.0.1");
    settings.endpoint.port = server.port();
    settings.endpoint.user = user;
    // A client that waits for an answer the row does not hold ends with an error after 3 seconds
    // instead of blocking the test.
    settings.commandTimeoutMs = 3000;
    settings.password = [password] { return password.toStdString(); };
    settings.folder = folder;
    Cancellation cancellation;
    ImapInbox inbox(settings, cancellation);
    Outcome outcome;
    try {
        inbox.open();
        if (step == Step::Refresh)
            inbox.refresh();
        else if (step == Step::Read)
            inbox.read(1);
        outcome.count = inbox.count();
    } catch (const FolderMissing &e) {
        // Handlers are tried in order, so this one must stay ahead of the general one: only here
        // is the flag set that tells a missing folder from other errors.
        outcome.error = QString::fromUtf8(e.what());
        outcome.folderMissing = true;
    } catch (const std::exception &e) {
        outcome.error = QString::fromUtf8(e.what());
    }
    // Taken on the error path too, so a row can check what was sent before the session failed.
    outcome.received = server.received();
    return outcome;
}

// `sent` went out in this order, among other lines.
bool sentInOrder(const QByteArrayList &received, const QByteArrayList &sent, QByteArray *why)
{
    // Moves forward only, which is what makes the order count. With B, A received and A, B wanted,
    // A is found at 1, the search for B starts there and runs off the end. Lines in between are
    // skipped.
    qsizetype at = 0;
    for (const QByteArray &line : sent) {
        while (at < received.size() && received[at] != line)
            ++at;
        if (at == received.size()) {
            *why = line + " not sent; sent: " + received.join("");
            return false;
        }
    }
    return true;
}

} // namespace

void tst_ImapInbox::session()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArrayList, answers);
    QFETCH(Step, step);
    QFETCH(QString, error);
    QFETCH(QByteArrayList, sent);

    const Outcome outcome = runSession(user, password, greeting, answers, step);
    if (error.isEmpty()) {
        QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
        // Every row that succeeds opens its folder with examined(3, 2). A row with another count
        // would need a column for it.
        QCOMPARE(outcome.count, 2);
    } else {
        QVERIFY2(outcome.error.contains(error), qPrintable(outcome.error));
    }
    QByteArray why;
    QVERIFY2(sentInOrder(outcome.received, sent, &why), why.constData());
}

void tst_ImapInbox::folder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArrayList>("answers"); // after the sign-in
    QTest::addColumn<QString>("error");          // empty: it opens
    QTest::addColumn<bool>("missing");           // the error says the folder is missing
    QTest::addColumn<QByteArrayList>("sent");
    QTest::addColumn<bool>("namespaces"); // the server offers NAMESPACE

    const QByteArray dotted = "* LIST (\\Noselect) \".\" \"\"\r\nd3 OK\r\n";
    const QByteArray slashed = "* LIST (\\Noselect) \"/\" \"\"\r\nd3 OK\r\n";
    QTest::newRow("INBOX in any case, as it stands")
        << "inbox" << QByteArrayList{examined(3, 2)} << QString() << false
        << QByteArrayList{"d3 EXAMINE INBOX\r\n"} << false;
    QTest::newRow("levels joined with the server's separator, non-ASCII in modified UTF-7")
        << QStringLiteral("Ger\u00e4te/Schalter") << QByteArrayList{dotted, examined(4, 2)} << QString() << false
        << QByteArrayList{"d3 LIST \"\" \"\"\r\n", "d4 EXAMINE \"Ger&AOQ-te.Schalter\"\r\n"} << false;
    QTest::newRow("a flat server takes the name whole")
        << "Commands/Panel" << QByteArrayList{"* LIST (\\Noselect) NIL \"\"\r\nd3 OK\r\n", examined(4, 2)} << QString()
        << false << QByteArrayList{"d4 EXAMINE \"Commands/Panel\"\r\n"} << false;
    QTest::newRow("quotes and backslashes quoted")
        << "Say \"hi\"\\now" << QByteArrayList{slashed, examined(4, 2)} << QString() << false
        << QByteArrayList{"d4 EXAMINE \"Say \\\"hi\\\"\\\\now\"\r\n"} << false;
    QTest::newRow("no separator told")
        << "Panel" << QByteArrayList{"d3 OK\r\n"}
        << "127.0.0.1 broke the protocol: no folder separator in the answer to LIST"
        << false << QByteArrayList{} << false;
    // Unselectable folders and names that are not modified UTF-7 are not offered.
    QTest::newRow("missing: the server's folders, the nearest first")
        << "Panel"
        << QByteArrayList{dotted, "d4 NO [NONEXISTENT] no such mailbox\r\n",
                          "* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST () \".\" {6}\r\nPanels\r\n"
                          "* LIST (\\Noselect) \".\" Pane\r\n* LIST () \".\" \"Ger&AOQ-te.Pa\"\r\n"
                          "* LIST () \".\" \"Pan&AOQ\"\r\nd5 OK\r\n"}
        << "folder \"Panel\" is not on 127.0.0.1; its folders, the nearest first: \"Panels\", \"INBOX\", "
           "\"Ger\u00e4te/Pa\""
        << true << QByteArrayList{"d4 EXAMINE \"Panel\"\r\n", "d5 LIST \"\" \"*\"\r\n"} << false;
    QByteArray many = dotted.left(0);
    for (int i = 0; i < 20000; ++i)
        many += "* LIST () \".\" Folder" + QByteArray::number(i) + "\r\n";
    // An astring's atom may hold '[' and ']', and dovecot lists such names unquoted.
    QTest::newRow("missing, names with ] and [ listed unquoted among the nearest")
        << "Work"
        << QByteArrayList{dotted, "d4 NO [NONEXISTENT] no such mailbox\r\n",
                          "* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST (\\HasNoChildren) \".\" Work]\r\n"
                          "* LIST (\\HasChildren) \".\" a]b\r\n* LIST (\\HasNoChildren) \".\" a]b.]\r\n"
                          "* LIST (\\HasNoChildren) \".\" Work[s\r\nd5 OK\r\n"}
        << "folder \"Work\" is not on 127.0.0.1; its folders, the nearest first: \"Work]\", \"Work[s\", \"a]b\", "
           "\"INBOX\", \"a]b/]\""
        << true << QByteArrayList{"d4 EXAMINE \"Work\"\r\n", "d5 LIST \"\" \"*\"\r\n"} << false;
    QTest::newRow("missing among 20,000 folders")
        << "Folder42x" << QByteArrayList{dotted, "d4 NO no such mailbox\r\n", many + "d5 OK\r\n"}
        << "folder \"Folder42x\" is not on 127.0.0.1; its folders, the nearest first: \"Folder42\", \"Folder420\", "
           "\"Folder421\", \"Folder422\", \"Folder423\""
        << true << QByteArrayList{} << false;
    QTest::newRow("malformed LIST answers passed over")
        << "Panel"
        << QByteArrayList{dotted, "d4 NO no such mailbox\r\n",
                          "* LIST ()\r\n* LIST () \".\"\r\n* LIST () \"ab\" Panels\r\n* LIST x \".\" Panels\r\n"
                          "* LIST () \".\" (Panels)\r\n* LIST () \".\" NIL\r\n* LIST () \".\" INBOX\r\nd5 OK\r\n"}
        << "folder \"Panel\" is not on 127.0.0.1; its folders, the nearest first: \"INBOX\"" << true << QByteArrayList{}
        << false;
    QTest::newRow("missing, and no folders listed")
        << "Panel" << QByteArrayList{dotted, "d4 NO no such mailbox\r\n", "d5 OK\r\n"}
        << "folder \"Panel\" is not on 127.0.0.1, which lists no folders" << true << QByteArrayList{} << false;
    QTest::newRow("a name that cannot be a folder's, never sent")
        << "Commands//Panel" << QByteArrayList{dotted}
        << "mail/folder \"Commands//Panel\" has an empty part between two /" << false
        << QByteArrayList{} << false;
    // As courier and cyrus keep them, under INBOX.
    const QByteArray underInbox = "* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\nd5 OK\r\n";
    QTest::newRow("under the personal namespace's prefix")
        << "Geräte/Schalter" << QByteArrayList{dotted, "d4 NO no such mailbox\r\n", underInbox, examined(6, 2)}
        << QString()
        << false
        << QByteArrayList{"d4 EXAMINE \"Ger&AOQ-te.Schalter\"\r\n", "d5 NAMESPACE\r\n",
                          "d6 EXAMINE \"INBOX.Ger&AOQ-te.Schalter\"\r\n"} << true;
    QTest::newRow("INBOX in any case as the first level, the prefix not added twice")
        << "inbox/Panel" << QByteArrayList{dotted, "d4 NO no such mailbox\r\n", underInbox, "d6 OK\r\n"}
        << "folder \"inbox/Panel\" is not on 127.0.0.1, which lists no folders" << true
        << QByteArrayList{"d4 EXAMINE \"INBOX.Panel\"\r\n", "d5 NAMESPACE\r\n", "d6 LIST \"\" \"*\"\r\n"} << true;
    QTest::newRow("under the prefix, there and refused: its word")
        << "Panel"
        << QByteArrayList{dotted, "d4 NO no such mailbox\r\n", underInbox, "d6 NO [NOPERM] not yours\r\n",
                          "* LIST () \".\" INBOX\r\n* LIST () \".\" INBOX.Panel\r\nd7 OK\r\n"}
        << "127.0.0.1 refused to open folder \"Panel\": not yours" << false << QByteArrayList{} << true;
    QTest::newRow("NAMESPACE refused: missing as written")
        << "Panel" << QByteArrayList{dotted, "d4 NO no such mailbox\r\n", "d5 BAD no\r\n", "d6 OK\r\n"}
        << "folder \"Panel\" is not on 127.0.0.1, which lists no folders" << true
        << QByteArrayList{"d5 NAMESPACE\r\n", "d6 LIST \"\" \"*\"\r\n"} << true;
    QTest::newRow("a prefix that is no folder name is not tried")
        << "Panel"
        << QByteArrayList{dotted, "d4 NO no such mailbox\r\n",
                          "* NAMESPACE ((\"IN\xc3\xa4.\" \".\")) NIL NIL\r\nd5 OK\r\n",
                          "d6 OK\r\n"}
        << "folder \"Panel\" is not on 127.0.0.1, which lists no folders" << true
        << QByteArrayList{"d5 NAMESPACE\r\n", "d6 LIST \"\" \"*\"\r\n"} << true;
    QTest::newRow("there, and refused: the server's word")
        << "Panel"
        << QByteArrayList{dotted, "d4 NO [NOPERM] not yours\r\n", "* LIST () \".\" Panel\r\nd5 OK\r\n"}
        << "127.0.0.1 refused to open folder \"Panel\": not yours" << false << QByteArrayList{} << false;
}

void tst_ImapInbox::folder()
{
    QFETCH(QString, folder);
    QFETCH(QByteArrayList, answers);
    QFETCH(QString, error);
    QFETCH(bool, missing);
    QFETCH(QByteArrayList, sent);
    QFETCH(bool, namespaces);

    const QByteArray capabilities = namespaces ? "* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR NAMESPACE\r\nd1 OK\r\n"
                                               : kCapabilities;
    const Outcome outcome = runSession(QStringLiteral("panel"), "secret", kGreeting,
                                       QByteArrayList{capabilities, "d2 OK in\r\n"} + answers, Step::Open, folder);
    if (error.isEmpty()) {
        QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
        QCOMPARE(outcome.count, 2);
    } else {
        // Compared whole, unlike in session(), because the wording and the order of the suggested
        // folders are part of what is tested.
        QCOMPARE(outcome.error, error);
    }
    // Checked on rows that succeed too, where it must be false.
    QCOMPARE(outcome.folderMissing, missing);
    QByteArray why;
    QVERIFY2(sentInOrder(outcome.received, sent, &why), why.constData());
}

// Answers that keep the client busy reading, each within every bound: the
// command's deadline still ends it.
void tst_ImapInbox::floodEndsAtTheDeadline_data()
{
    QTest::addColumn<QByteArray>("line");
    // Leaves room for the line end. Both loops below stop early enough for the finished line to
    // stay within the parser's bound; a longer one would end the session with another error before
    // the deadline.
    const qsizetype length = ImapResponseParser::kMaxLineLength - 2;
    // Many tiny values in a line. The other row packs its bytes into a single atom, so the two put
    // their cost on different parts of the parser.
    QByteArray capability = "* CAPABILITY IMAP4rev1";
    while (capability.size() < length - 2)
        capability += " X";
    QByteArray brackets = "* FLAGS (X";
    while (brackets.size() < length - 3)
        brackets += "[]";
    QTest::newRow("CAPABILITY") << capability + "\r\n";
    QTest::newRow("brackets") << brackets + ")\r\n";
}

void tst_ImapInbox::floodEndsAtTheDeadline()
{
    QFETCH(QByteArray, line);
    // Data keeps arriving, so a timeout that starts afresh with each read would not end this. Only
    // a limit on the command as a whole does.
    constexpr int kTimeoutMs = 300;
    // Fewer lines than the untagged bound, more than the client reads within the deadline.
    CannedServer server(kGreeting, {line.repeated(3000) + "d1 OK\r\n"});
    ImapSettings settings;
    settings.endpoint.kind = Endpoint::Kind::Imap;
    settings.endpoint.host = QStringLiteral("127.0.0.1");
    settings.endpoint.port = server.port();
    settings.endpoint.user = QStringLiteral("panel");
    settings.commandTimeoutMs = kTimeoutMs;
    settings.password = [] { return std::string("secret"); };
    Cancellation cancellation;
    ImapInbox inbox(settings, cancellation);
    QElapsedTimer clock;
    // Started just before open(), so the time covers the client's session and not the building of
    // the long answer.
    clock.start();
    QString got;
    try {
        inbox.open();
    } catch (const std::exception &e) {
        got = QString::fromUtf8(e.what());
    }
    const qint64 ms = clock.elapsed();
    qInfo() << "ended after" << ms << "ms";
    QVERIFY2(got.contains(QLatin1String("timed out")), qPrintable(got));
    // The text alone would pass for a client that reports the timeout late. The extra second
    // allows for a slow machine.
    QVERIFY2(ms < kTimeoutMs + 1000, QByteArray::number(ms));
}

namespace {

QByteArray examinedWith(const QByteArray &validity, int tag = 3)
{
    const QByteArray line = validity == "none" ? QByteArray() : "* OK [UIDVALIDITY " + validity + "] ok\r\n";
    return "* 2 EXISTS\r\n" + line + "d" + QByteArray::number(tag) + " OK [READ-ONLY] open\r\n";
}

struct Session {
    explicit Session(const QByteArrayList &answers)
        : server(kGreeting, QByteArrayList{kCapabilities, "d2 OK in\r\n"} + answers)
    {
        settings.endpoint.kind = Endpoint::Kind::Imap;
        settings.endpoint.host = QStringLiteral("127.0.0.1");
        settings.endpoint.port = server.port();
        settings.endpoint.user = QStringLiteral("panel");
        settings.commandTimeoutMs = 3000;
        settings.password = [] { return std::string("secret"); };
    }
    CannedServer server;
    ImapSettings settings;
    Cancellation cancellation;
};

} // namespace

// A folder made anew is walked from its first message at the placement
// after it came back, and only then: a later renewal of its UIDs keeps the
// walk where it stands.
void tst_ImapInbox::madeAnewOnce()
{
    Session session({examinedWith("7")});
    ImapInbox inbox(session.settings, session.cancellation);
    inbox.open();
    inbox.folderCameBack();
    QCOMPARE(inbox.resumeIndex({"5:9"}, false, 2), 0);
    QCOMPARE(inbox.resumeIndex({"6:1"}, false, 1), 1);
}

void tst_ImapInbox::uidValidity_data()
{
    QTest::addColumn<QByteArray>("validity");
    QTest::addColumn<int>("placed");
    // Renumbered between two connections without a word: only a UIDVALIDITY
    // the protocol allows lets the new UIDs place the walk.
    QTest::newRow("a valid one: its UIDs place the walk") << QByteArray("5") << 0;
    QTest::newRow("the largest valid one") << QByteArray("4294967295") << 0;
    QTest::newRow("missing: the walk keeps its place") << QByteArray("none") << 1;
    QTest::newRow("0: the walk keeps its place") << QByteArray("0") << 1;
    QTest::newRow("beyond 32 bits: the walk keeps its place") << QByteArray("4294967296") << 1;
    QTest::newRow("signed: the walk keeps its place") << QByteArray("-5") << 1;
    QTest::newRow("not a number: the walk keeps its place") << QByteArray("5x") << 1;
    QTest::newRow("empty: the walk keeps its place") << QByteArray("") << 1;
}

void tst_ImapInbox::uidValidity()
{
    QFETCH(QByteArray, validity);
    QFETCH(int, placed);
    std::string shown;
    {
        Session first({examinedWith(validity), "* 1 FETCH (UID 1)\r\nd4 OK\r\n"});
        ImapInbox inbox(first.settings, first.cancellation);
        inbox.open();
        shown = inbox.fetchKey(0);
    }
    Session second({examinedWith(validity), "* 1 FETCH (UID 101)\r\n* 2 FETCH (UID 102)\r\nd4 OK\r\n"});
    ImapInbox inbox(second.settings, second.cancellation);
    inbox.open();
    QCOMPARE(inbox.resumeIndex({shown}, false, 1), placed);
}

// Runs with a core application and no window system, so the test also works on a machine without a
// display.
QTEST_GUILESS_MAIN(tst_ImapInbox)
#include "tst_imapinbox.moc"
