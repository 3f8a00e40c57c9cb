/*
 * Builds a sender policy from an optional list of allowed senders and the operator's address, then
 * checks three answers: whether a given sender may command, which entries were rejected as
 * malformed, and whether nobody at all may command. An unset list falls back to the operator's
 * address, while a list that is set replaces it, even when it is empty. The rows therefore keep
 * unset and empty apart, as an invalid QVariant and an empty string.
 */
#include "commands/senderpolicy.h"

#include <QTest>

using namespace commands;

class tst_SenderPolicy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void senderPolicy_data();
    void senderPolicy();
};

void tst_SenderPolicy::senderPolicy_data()
{
    QTest::addColumn<QVariant>("allowed"); // invalid: key unset
    QTest::addColumn<QString>("operatorAddress");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("allows");
    QTest::addColumn<QStringList>("rejected");
    QTest::addColumn<bool>("commandsOff");

    const QVariant unset;
    QTest::newRow("unset: operator only") << unset << "op@example.org" << "op@example.org" << true << QStringList() << false;
    QTest::newRow("unset: case-insensitive") << unset << "op@example.org" << "OP@Example.ORG" << true << QStringList() << false;
    QTest::newRow("unset: stranger") << unset << "op@example.org" << "eve@example.org" << false << QStringList() << false;
    // Without a list and without an operator's address there is nobody to allow, so commands are
    // off altogether.
    QTest::newRow("nothing set: no one") << unset << "" << "" << false << QStringList() << true;
    QTest::newRow("list") << QVariant("a@x.org, b@y.org") << "op@example.org" << "b@y.org" << true << QStringList() << false;
    // The operator has to be on the list to command once there is one; the address is not added to
    // it.
    QTest::newRow("list replaces operator") << QVariant("a@x.org") << "op@example.org"
                                            << "op@example.org" << false << QStringList() << false;
    QTest::newRow("star") << QVariant("*") << "" << "anyone@where.ever" << true << QStringList() << false;
    // Set but empty differs from unset: the operator's address is not used as a fallback and
    // commands are off.
    QTest::newRow("empty list") << QVariant("") << "op@example.org" << "op@example.org" << false << QStringList() << true;
    QTest::newRow("empty sender") << QVariant("a@x.org") << "" << "" << false << QStringList() << false;
    // A malformed entry is named and left out; it never turns commands on.
    const QStringList typos{"boss@@example..org", "not-an-address"};
    // The blanks between the trailing commas are skipped without being reported, so only the two
    // typos are listed. A sender spelled exactly like a malformed entry is refused as well.
    QTest::newRow("only malformed entries: no one")
        << QVariant("boss@@example..org, not-an-address, ,") << "op@example.org" << "boss@@example..org" << false
        << typos << true;
    QTest::newRow("malformed entries beside a good one")
        << QVariant("boss@@example..org, b@y.org, not-an-address") << "" << "b@y.org" << true << typos << false;
    QTest::newRow("malformed operator address") << unset << "not an address" << "not an address" << false
                                                << QStringList{"not an address"} << true;
    // The first and the last entry are the valid ones: a plus sign and dots inside the local part
    // are accepted, and so are letters outside ASCII. The nine between them must be reported in
    // the order they were written.
    QTest::newRow("address forms") << QVariant("a.b+c@sub.example.org, @x.org, a@, a@-x.org, a@x-.org, .a@x.org, "
                                               "a..b@x.org, a@x..org, \"a b\"@x.org, <a@x.org>, jos\u00e9@b\u00fccher.de")
                                   << "" << "a.b+c@sub.example.org" << true
                                   << QStringList{"@x.org", "a@", "a@-x.org", "a@x-.org", ".a@x.org", "a..b@x.org",
                                                  "a@x..org", "\"a b\"@x.org", "<a@x.org>"} << false;
}

void tst_SenderPolicy::senderPolicy()
{
    QFETCH(QVariant, allowed);
    QFETCH(QString, operatorAddress);
    QFETCH(QString, sender);
    QFETCH(bool, allows);
    QFETCH(QStringList, rejected);
    // toString() would give an empty string for an invalid QVariant too, so isValid() has to
    // decide between nullopt and an empty list.
    const SenderPolicy policy(allowed.isValid() ? std::optional(allowed.toString()) : std::nullopt,
                              operatorAddress);
    QCOMPARE(policy.allows(sender), allows);
    QCOMPARE(policy.rejectedEntries(), rejected);
    QTEST(policy.allowsNoOne(), "commandsOff");
}

QTEST_GUILESS_MAIN(tst_SenderPolicy)
#include "tst_senderpolicy.moc"
