// Forged senders: with commands/trusted_authserv_id set, only mail whose
// topmost Authentication-Results header, written by the trusted server,
// authenticates the From domain may command.

#include "commands/authenticationresults.h"
#include "commands/senderpolicy.h"
#include "mail/message/messagefields.h"

#include <QTest>

using namespace commands;

namespace {

// Both data-driven tests pass this as the trusted id. The "aligned spf" row writes it as
// MX.Example.ORG and still expects a pass, so letter case must not matter.
const QString kTrusted = QStringLiteral("mx.example.org");

// The result headers go in verbatim, so each must end with its own \r\n or the From line would run
// into it. An empty argument gives a mail without the header.
QByteArray messageWith(const QByteArray &resultHeaders, const QByteArray &from = "boss@example.org")
{
    return "Return-Path: <" + from + ">\r\n" + resultHeaders + "From: Boss <" + from
           + ">\r\nTo: panel@example.org\r\nSubject: device1 on\r\nMessage-ID: <1@example.org>\r\n\r\nhi\r\n";
}

} // namespace

class tst_AuthenticationResults : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs messages() once for each row added here, and pairs results() with
    // results_data() by the same naming rule.
    void messages_data();
    void messages();
    void results_data();
    void results();
    void withoutTrustedServerTheListDecides();
};

void tst_AuthenticationResults::messages_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("mayCommand");
    // A piece of text the policy's reason must contain. Rows that may command leave it empty,
    // which every string contains, so their reason goes unchecked.
    QTest::addColumn<QString>("reason");

    // The header is folded: a line starting with a tab continues the one before, so all three
    // results must be read as one value.
    QTest::newRow("genuine dmarc pass")
        << messageWith("Authentication-Results: mx.example.org;\r\n\tdkim=pass (2048-bit key) header.d=example.org "
                       "header.s=s1;\r\n\tspf=pass smtp.mailfrom=boss@example.org;\r\n\tdmarc=pass (p=REJECT) "
                       "header.from=example.org\r\n")
        << true << "";
    QTest::newRow("missing") << messageWith("") << false << "no Authentication-Results header";
    // Both headers carry the trusted id, so only position tells them apart. The upper one says
    // dmarc=fail and decides; reading the lower one would let the mail command.
    QTest::newRow("forged below the genuine one")
        << messageWith("Authentication-Results: mx.example.org; dkim=none; spf=fail smtp.mailfrom=example.org; "
                       "dmarc=fail header.from=example.org\r\nAuthentication-Results: mx.example.org; dmarc=pass "
                       "header.from=example.org\r\n")
        << false << "no dmarc=pass";
    // The search must stop at the topmost header and not move down to the first one with a
    // matching id.
    QTest::newRow("trusted id below another server's header")
        << messageWith("Authentication-Results: relay.evil.example; dmarc=pass\r\n"
                       "Authentication-Results: mx.example.org; dmarc=pass header.from=example.org\r\n")
        << false << "is from \"relay.evil.example\"";
    // This id begins with the trusted name, so the whole id has to be compared, not a prefix.
    QTest::newRow("other authserv-id")
        << messageWith("Authentication-Results: mx.example.org.evil.example; dmarc=pass\r\n") << false
        << "not \"mx.example.org\"";
    QTest::newRow("failing results")
        << messageWith("Authentication-Results: mx.example.org; dkim=fail header.d=example.org; spf=softfail "
                       "smtp.mailfrom=example.org; dmarc=fail header.from=example.org\r\n")
        << false << "dkim=fail, spf=softfail, dmarc=fail";
    // The pass only vouches for mailer.example.net, which has no relation to the example.org in
    // From.
    QTest::newRow("dkim pass for another domain")
        << messageWith("Authentication-Results: mx.example.org; dkim=pass header.d=mailer.example.net\r\n") << false
        << "aligned with example.org";
    QTest::newRow("aligned dkim from a subdomain")
        << messageWith("Authentication-Results: mx.example.org; dkim=pass header.d=mail.example.org\r\n") << true
        << "";
    // The 1 after the id is a version number and not part of the id. Only the domain of
    // smtp.mailfrom counts, since bounce@ differs from the sender boss@.
    QTest::newRow("aligned spf")
        << messageWith("Authentication-Results: MX.Example.ORG 1; spf=pass smtp.mailfrom=bounce@example.org\r\n")
        << true << "";
    // Text in parentheses is a comment and must be dropped before results are looked for, or the
    // dkim=pass inside would count.
    QTest::newRow("pass only inside a comment")
        << messageWith("Authentication-Results: mx.example.org; dkim=fail (dkim=pass header.d=example.org) "
                       "header.d=example.org\r\n")
        << false << "dkim=fail";
    QTest::newRow("none") << messageWith("Authentication-Results: mx.example.org; none\r\n") << false
                          << "no dmarc=pass";
}

void tst_AuthenticationResults::messages()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, mayCommand);
    QFETCH(QString, reason);
    const mail::MessageFields fields = mail::readMessageFields(raw.toStdString());
    // The policy lists the very address the rows send from, so a refusal comes from the header and
    // not from the list.
    const SenderPolicy policy(QStringLiteral("boss@example.org"), QString(), kTrusted);
    const SenderCheck check = policy.check(fields.sender, fields.authenticationResults);
    QCOMPARE(check.mayCommand, mayCommand);
    QVERIFY2(check.reason.contains(reason), qPrintable(check.reason));
}

void tst_AuthenticationResults::results_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("authenticated");
    QTest::newRow("dmarc without header.from") << "mx.example.org; dmarc=pass" << "a@example.org" << true;
    // A dmarc=pass may come without header.from, as in the row above, but when it is given it must
    // fit the From domain.
    QTest::newRow("dmarc for another From") << "mx.example.org; dmarc=pass header.from=example.net"
                                            << "a@example.org" << false;
    // The helo name describes the connecting host, so it does not authenticate the sender even
    // when the domains are equal.
    QTest::newRow("spf helo only") << "mx.example.org; spf=pass smtp.helo=example.org" << "a@example.org" << false;
    QTest::newRow("dkim by header.i") << "mx.example.org; dkim=pass header.i=@example.org" << "a@example.org" << true;
    // badexample.org ends in the letters of example.org, so a plain suffix test would accept it. A
    // subdomain needs a dot before the suffix, as in mail.example.org.
    QTest::newRow("look-alike domain") << "mx.example.org; dkim=pass header.d=badexample.org" << "a@example.org"
                                       << false;
    QTest::newRow("versioned method") << "mx.example.org; dkim/1=pass header.d=example.org" << "a@example.org"
                                      << true;
    QTest::newRow("empty From") << "mx.example.org; dkim=pass header.d=example.org" << "" << false;
    // Comments nest, so depth has to be counted: stopping at the first closing parenthesis would
    // leave "c)" behind in the id.
    QTest::newRow("nested comment") << "mx.example.org (a (b) c); spf=pass (x) smtp.mailfrom=example.org"
                                    << "a@example.org" << true;
}

void tst_AuthenticationResults::results()
{
    QFETCH(QString, header);
    QFETCH(QString, from);
    // QTEST compares with the named column of the current row, so that column needs no QFETCH.
    QTEST(checkAuthenticationResults(header, kTrusted, from).authenticated, "authenticated");
}

void tst_AuthenticationResults::withoutTrustedServerTheListDecides()
{
    // With no trusted id given, the header plays no part: the listed address passes without one,
    // in any letter case, and an unlisted one fails despite dmarc=pass.
    const SenderPolicy policy(QStringLiteral("boss@example.org"), QString());
    QVERIFY(policy.check(QStringLiteral("BOSS@example.org"), QString()).mayCommand);
    QVERIFY(!policy.check(QStringLiteral("eve@example.net"), QStringLiteral("mx.example.org; dmarc=pass")).mayCommand);
}

QTEST_GUILESS_MAIN(tst_AuthenticationResults)
#include "tst_authenticationresults.moc"
