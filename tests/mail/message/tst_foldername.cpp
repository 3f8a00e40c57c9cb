// The folder's name as the user writes it, as a server writes it, and the
// names offered in its place when it is not there. Every refusal of a
// server's bytes has its row below, and every check of a user's name.

#include "mail/message/foldername.h"

#include <QTest>

using namespace mail;

namespace {

QString utf16(std::initializer_list<char16_t> units)
{
    QString name;
    for (const char16_t u : units)
        name += QChar(u);
    return name;
}

} // namespace

class tst_FolderName : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void encode_data();
    void encode();
    void decode_data() { encode_data(); }
    void decode();
    void roundTripOfEveryCharacter();
    void refused_data();
    void refused();
    void problem_data();
    void problem();
    void inbox_data();
    void inbox();
    void nearest_data();
    void nearest();
    void distance_data();
    void distance();
};

void tst_FolderName::encode_data()
{
    QTest::addColumn<QString>("name");
    // A bare string literal would be streamed as a QString, so the rows wrap their bytes in
    // QByteArray to match this column.
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("ASCII as itself") << QStringLiteral("Commands/Panel") << QByteArray("Commands/Panel");
    QTest::newRow("space and tilde, the ends of printable ASCII") << QStringLiteral(" ~") << QByteArray(" ~");
    // An empty name is a valid result of decoding, not a refusal: decode() demands an optional
    // that holds a value, here the empty string.
    QTest::newRow("nothing") << QString() << QByteArray();
    // The two characters of the first run are 53F0 and 5317, 32 bits, which take six digits of 6
    // bits. The second digit has the value 63 and is written as a comma, since a slash here
    // separates the levels of the name.
    QTest::newRow("the example of Chinese and Japanese") << QStringLiteral("~peter/mail/台北/日本語")
                                                         << QByteArray("~peter/mail/&U,BTFw-/&ZeVnLIqe-");
    QTest::newRow("umlaut inside a word") << QStringLiteral("Geräte/Schalter") << QByteArray("Ger&AOQ-te/Schalter");
    // The ampersand opens a run, so the character itself is written as a run with nothing in it.
    QTest::newRow("ampersand") << QStringLiteral("&") << QByteArray("&-");
    QTest::newRow("ampersands between words") << QStringLiteral("Tom & Jerry&&") << QByteArray("Tom &- Jerry&-&-");
    // Each of the three places a character can start in a run's bits.
    QTest::newRow("one character, two bits left") << QStringLiteral("ä") << QByteArray("&AOQ-");
    // 00E4 and 00F6 are 32 bits: five digits and two bits of a sixth, g, whose other four bits are
    // zero. The second character starts four bits into the third digit.
    QTest::newRow("two characters, four bits left") << QStringLiteral("äö") << QByteArray("&AOQA9g-");
    QTest::newRow("three characters, none left") << QStringLiteral("äöü") << QByteArray("&AOQA9gD8-");
    QTest::newRow("one run of seven") << QStringLiteral("ÄÖÜäöüß") << QByteArray("&AMQA1gDcAOQA9gD8AN8-");
    // D83D and DE00 go into one run as two 16-bit units, again 32 bits in six digits.
    QTest::newRow("emoji as its surrogate pair") << QStringLiteral("😀") << QByteArray("&2D3eAA-");
    QTest::newRow("emoji after a word") << QStringLiteral("Post 📬") << QByteArray("Post &2D3c7A-");
    QTest::newRow("emoji and umlaut apart") << QStringLiteral("x😀yä") << QByteArray("x&2D3eAA-y&AOQ-");
    // "&-" between two runs keeps them apart: not two runs in a row.
    QTest::newRow("ampersand between two runs") << QStringLiteral("ä&ä") << QByteArray("&AOQ-&-&AOQ-");
    QTest::newRow("run then ampersand") << QStringLiteral("ä&") << QByteArray("&AOQ-&-");
    // Control characters are the user's check to refuse, not the encoding's.
    QTest::newRow("tab") << QStringLiteral("\t") << QByteArray("&AAk-");
    QTest::newRow("delete") << QStringLiteral("\x7f") << QByteArray("&AH8-");
    // Sixteen zero bits and two of padding make three A. With only two, as in the refused "&AA-",
    // there are 12 bits and no character.
    QTest::newRow("NUL") << QString(QChar(0)) << QByteArray("&AAA-");
    // The limit on a user's name is not applied when encoding. This is also the longest input that
    // decodes; one byte more is refused below.
    QTest::newRow("as long as a server may send") << QString(4 * kMaxFolderNameLength, u'a')
                                                  << QByteArray(4 * kMaxFolderNameLength, 'a');
}

void tst_FolderName::encode()
{
    QFETCH(QString, name);
    QTEST(toModifiedUtf7(name), "bytes");
}

void tst_FolderName::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, name);
    const std::optional<QString> decoded = fromModifiedUtf7(bytes);
    // Leaves the function when the bytes were refused, so the optional is read below only when it
    // holds a name.
    QVERIFY(decoded);
    QCOMPARE(*decoded, name);
}

// Every character, alone, between letters, and at each of the three places
// in a run's bits, encodes to bytes that decode to it again.
void tst_FolderName::roundTripOfEveryCharacter()
{
    // 1,112,064 characters in four names each are some 4.4 million round trips, run in one test
    // without rows. The first failure ends it.
    for (char32_t code = 0; code <= 0x10ffff; ++code) {
        // These 2048 codes are halves of pairs, not characters, and bytes that hold one alone are
        // refused.
        if (code >= 0xd800 && code <= 0xdfff)
            continue;
        // A code above U+FFFF becomes two units here, so it adds 32 bits to a run instead of 16.
        const QString c = QString::fromUcs4(&code, 1);
        // After "ä" the character starts 16 bits into the run, four bits into a digit; after "äö"
        // it starts 32 bits in, two bits into a digit. A printable ASCII character ends the run
        // instead. The braces need one common type, so each expression must yield a QString.
        for (const QString &name : {c, u'a' + c + u'b', u'ä' + c, QStringLiteral("äö") + c}) {
            const std::optional<QString> back = fromModifiedUtf7(toModifiedUtf7(name));
            // The code is padded to four hex digits, as in U+00e4. The name and its bytes are put
            // in by one arg() call, so that a % within the name is not taken for a place to fill.
            if (!back || *back != name)
                QFAIL(qPrintable(QStringLiteral("U+%1 in \"%2\" does not come back from %3")
                                     .arg(uint(code), 4, 16, QLatin1Char('0'))
                                     .arg(name, QString::fromLatin1(toModifiedUtf7(name)))));
        }
    }
}

void tst_FolderName::refused_data()
{
    QTest::addColumn<QByteArray>("bytes");

    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape.
    QTest::newRow("raw control byte") << QByteArray("a\x1f" "b");
    // The length is given because the constructor would otherwise stop at the NUL and leave only
    // "a".
    QTest::newRow("raw NUL") << QByteArray("a\0b", 3);
    QTest::newRow("raw delete") << QByteArray("a\x7f");
    QTest::newRow("raw UTF-8") << QByteArray("Ger\xc3\xa4te");
    // The letters t and e are valid digits too, so the run goes on to the end of the input without
    // its closing minus.
    QTest::newRow("unterminated run") << QByteArray("Ger&AOQte");
    QTest::newRow("ampersand at the end") << QByteArray("Tom &");
    QTest::newRow("slash of plain BASE64 in a run") << QByteArray("&U/BTFw-");
    QTest::newRow("padding in a run") << QByteArray("&AOQ=-");
    QTest::newRow("ampersand in a run") << QByteArray("&AOQ&-");
    // R is 010001: its first four bits complete 00E4, and the last two, which must be zero, are
    // 01.
    QTest::newRow("leftover bits not zero") << QByteArray("&AOR-");
    // Four digits are 24 bits, 16 for the character and 8 over. Even as zeros these are too many,
    // since the last digit adds nothing.
    QTest::newRow("half a character left") << QByteArray("&AOQA-");
    QTest::newRow("a run of no character") << QByteArray("&AA-");
    // Printable ASCII must stand as itself. Otherwise one name could be written in several ways.
    QTest::newRow("letter in a run") << QByteArray("&AGE-");
    QTest::newRow("ampersand encoded in a run") << QByteArray("&ACY-");
    QTest::newRow("letter after an umlaut in a run") << QByteArray("&AOQAYQ-");
    QTest::newRow("high surrogate ending a run") << QByteArray("&2D0-");
    // Each run must hold whole characters, so the two halves do not join across the x.
    QTest::newRow("high surrogate before its low one in the next run") << QByteArray("&2D0-x&3gA-");
    QTest::newRow("low surrogate alone") << QByteArray("&3gA-");
    QTest::newRow("high surrogate before an umlaut") << QByteArray("&2D0A5A-");
    // The one accepted spelling of these two characters is a single run, "&AOQA5A-".
    QTest::newRow("two runs in a row") << QByteArray("&AOQ-&AOQ-");
    QTest::newRow("longer than a server may send") << QByteArray(4 * kMaxFolderNameLength + 1, 'a');
}

void tst_FolderName::refused()
{
    QFETCH(QByteArray, bytes);
    const std::optional<QString> decoded = fromModifiedUtf7(bytes);
    // value_or() lets the message be built with or without a name; on failure it shows what was
    // wrongly decoded.
    QVERIFY2(!decoded, qPrintable(decoded.value_or(QString())));
}

void tst_FolderName::problem_data()
{
    QTest::addColumn<QString>("name");
    // An empty problem means that the name is accepted. Otherwise the text must match word for
    // word.
    QTest::addColumn<QString>("problem");

    QTest::newRow("inbox") << QStringLiteral("INBOX") << QString();
    QTest::newRow("two levels") << QStringLiteral("Commands/Panel") << QString();
    QTest::newRow("umlaut") << QStringLiteral("Geräte/Schalter") << QString();
    QTest::newRow("emoji") << QStringLiteral("Post 📬") << QString();
    // Only a part that is exactly one dot or two is refused. Three dots, or dots beside other
    // characters, pass.
    QTest::newRow("dots inside a part") << QStringLiteral(".hidden/a.b/.../x.") << QString();
    QTest::newRow("soft hyphen, a format character") << QStringLiteral("Ge\u00adräte") << QString();
    QTest::newRow("longest") << QString(kMaxFolderNameLength, u'a') << QString();

    QTest::newRow("empty") << QString() << QStringLiteral("is empty");
    QTest::newRow("too long") << QString(kMaxFolderNameLength + 1, u'a')
                              << QStringLiteral("is longer than 1000 characters");
    QTest::newRow("leading slash") << QStringLiteral("/Commands") << QStringLiteral("begins with /");
    // This name both begins and ends with a slash; the beginning is reported.
    QTest::newRow("slash alone") << QStringLiteral("/") << QStringLiteral("begins with /");
    QTest::newRow("trailing slash") << QStringLiteral("Commands/") << QStringLiteral("ends with /");
    QTest::newRow("empty part") << QStringLiteral("Commands//Panel")
                                << QStringLiteral("has an empty part between two /");
    QTest::newRow("dot") << QStringLiteral(".") << QStringLiteral("has a part . or ..");
    QTest::newRow("dot dot") << QStringLiteral("..") << QStringLiteral("has a part . or ..");
    QTest::newRow("dot inside") << QStringLiteral("Commands/./Panel") << QStringLiteral("has a part . or ..");
    QTest::newRow("dot dot first") << QStringLiteral("../Panel") << QStringLiteral("has a part . or ..");
    QTest::newRow("dot dot last") << QStringLiteral("Commands/..") << QStringLiteral("has a part . or ..");
    QTest::newRow("tab") << QStringLiteral("Com\tmands") << QStringLiteral("holds a control character");
    QTest::newRow("newline") << QStringLiteral("Commands\n") << QStringLiteral("holds a control character");
    QTest::newRow("NUL") << QString(QChar(0)) << QStringLiteral("holds a control character");
    QTest::newRow("delete") << QStringLiteral("Com\x7fmands") << QStringLiteral("holds a control character");
    // U+0085 and U+009B lie in the second block of control characters, 0x80 to 0x9F, so a check of
    // ASCII alone would let them through.
    QTest::newRow("next line, a control character above ASCII")
        << QStringLiteral("Com\u0085mands") << QStringLiteral("holds a control character");
    QTest::newRow("CSI") << QStringLiteral("\u009b2J") << QStringLiteral("holds a control character");
    QTest::newRow("high surrogate alone") << utf16({u'a', 0xd83d}) << QStringLiteral("holds half of a character");
    QTest::newRow("low surrogate alone") << utf16({0xde00, u'a'}) << QStringLiteral("holds half of a character");
    // Both halves are present, but a pair counts only with the high one first.
    QTest::newRow("surrogates swapped") << utf16({0xde00, 0xd83d}) << QStringLiteral("holds half of a character");
}

void tst_FolderName::problem()
{
    QFETCH(QString, name);
    QTEST(folderNameProblem(name), "problem");
}

void tst_FolderName::inbox_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("inbox");

    QTest::newRow("upper case") << QStringLiteral("INBOX") << true;
    QTest::newRow("lower case") << QStringLiteral("inbox") << true;
    QTest::newRow("mixed case") << QStringLiteral("InBoX") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("shorter") << QStringLiteral("INBO") << false;
    QTest::newRow("a folder inside") << QStringLiteral("INBOX/Panel") << false;
    QTest::newRow("trailing space") << QStringLiteral("INBOX ") << false;
    QTest::newRow("another name") << QStringLiteral("Inbix") << false;
    // Only the ASCII letters are matched without regard to case. Neither of these two counts as a
    // form of I.
    QTest::newRow("capital I with dot") << QStringLiteral("İNBOX") << false;
    QTest::newRow("dotless i") << QStringLiteral("ınbox") << false;
}

void tst_FolderName::inbox()
{
    QFETCH(QString, name);
    QTEST(isInbox(name), "inbox");
}

void tst_FolderName::nearest_data()
{
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QStringList>("nearest");

    const QString longest(kMaxFolderNameLength, u'a');
    // Distances to "Commands": Comands 1 (a letter left out), Commandos 1 (one
    // added), Kommands 1 (one changed), Commands/Panel 6, Sent 7, Archive 8.
    QTest::newRow("nearest first") << QStringLiteral("Commands") << 4
                                   << QStringList{"Sent", "Commands/Panel", "Archive", "Comands", "Commandos",
                                                  "Kommands"}
                                   << QStringList{"Comands", "Commandos", "Kommands", "Commands/Panel"};
    QTest::newRow("the name itself first") << QStringLiteral("Commands") << 2
                                           << QStringList{"Comands", "Commands", "Sent"}
                                           << QStringList{"Commands", "Comands"};
    // Case is ignored beyond ASCII as well: the second name is at distance 0, the first at 2, with
    // ä changed to a and an e added.
    QTest::newRow("letter case ignored") << QStringLiteral("geräte/schalter") << 2
                                         << QStringList{"Geraete/Schalter", "GERÄTE/SCHALTER"}
                                         << QStringList{"GERÄTE/SCHALTER", "Geraete/Schalter"};
    QTest::newRow("ties in the order offered") << QStringLiteral("Inbox") << 2
                                               << QStringList{"Inbix", "Inbax", "Inbux"}
                                               << QStringList{"Inbix", "Inbax"};
    // With two places, Inbax pushes out Sent. Inbox at distance 0 then pushes out Inbax, which
    // ties with Inbix at 1 but was offered later.
    QTest::newRow("a nearer one displaces the farthest")
        << QStringLiteral("Inbox") << 2 << QStringList{"Inbix", "Sent", "Inbax", "Inbox"}
        << QStringList{"Inbox", "Inbix"};
    QTest::newRow("no more than count, nearest offered last")
        << QStringLiteral("Panel") << 2 << QStringList{"Something else", "Other", "Panels", "Pane", "Panel"}
        << QStringList{"Panel", "Panels"};
    // There is no greatest distance: with places free, even an unlike name is kept.
    QTest::newRow("fewer offered than count") << QStringLiteral("Panel") << 5 << QStringList{"Sent", "Pane"}
                                              << QStringList{"Pane", "Sent"};
    QTest::newRow("count zero") << QStringLiteral("Panel") << 0 << QStringList{"Panel", "Pane"} << QStringList();
    QTest::newRow("count below zero") << QStringLiteral("Panel") << -1 << QStringList{"Panel", "Pane"}
                                      << QStringList();
    // Characters beyond the BMP are one character each, not two units.
    QTest::newRow("emoji counts once") << QStringLiteral("📬") << 2 << QStringList{"📬yz", "x"}
                                       << QStringList{"x", "📬yz"};
    // At 1001 characters this name is only one letter from the wanted one, yet "b", 999 changes
    // and removals away, is given: length excludes a name before distance counts.
    QTest::newRow("over-long name passed over") << longest << 1 << QStringList{longest + u'a', "b"}
                                                << QStringList{"b"};
    QTest::newRow("longest name kept") << longest.first(kMaxFolderNameLength - 1) << 1
                                       << QStringList{longest, "b"} << QStringList{longest};
}

void tst_FolderName::nearest()
{
    QFETCH(QString, wanted);
    QFETCH(int, count);
    QFETCH(QStringList, offered);
    // The wanted name and the number of places are fixed first, then the names are offered one by
    // one, and the result is read after the last.
    NearestNames nearest(wanted, count);
    for (const QString &name : offered)
        nearest.offer(name);
    QTEST(nearest.names(), "nearest");
}

void tst_FolderName::distance_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("distance");

    QTest::newRow("same") << QStringLiteral("mail/store") << QStringLiteral("mail/store") << 0;
    QTest::newRow("one left out") << QStringLiteral("mail/stor") << QStringLiteral("mail/store") << 1;
    QTest::newRow("two swapped") << QStringLiteral("serial/prot") << QStringLiteral("serial/port") << 2;
    QTest::newRow("letter case ignored") << QStringLiteral("Mail/Store") << QStringLiteral("mail/store") << 0;
    QTest::newRow("beyond ASCII, case ignored") << QStringLiteral("GERÄTE") << QStringLiteral("geräte") << 0;
    QTest::newRow("emoji counts once") << QStringLiteral("📬") << QStringLiteral("x") << 1;
    QTest::newRow("from nothing") << QString() << QStringLiteral("mail") << 4;
}

void tst_FolderName::distance()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QTEST(nameDistance(a, b), "distance");
    QTEST(nameDistance(b, a), "distance");
}

QTEST_APPLESS_MAIN(tst_FolderName)
#include "tst_foldername.moc"
