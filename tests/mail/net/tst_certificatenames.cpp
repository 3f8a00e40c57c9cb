// A server reached by another name than its certificate's (a stock local
// server as localhost, its certificate made for the host name): the
// error names the certificate's names and the setting to write instead,
// whether the certificate is trusted through mail/ca_file or not.

#include "mail/mailcheck.h"
#include "mail/mailclient.h"
#include "util/servers.h"

#include <QElapsedTimer>
#include <QTest>

#include <unistd.h>

using namespace mail;
using namespace testutil;

class tst_CertificateNames : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void transport_data();
    void transport();
    void store();
};

void tst_CertificateNames::transport_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("caFile");
    QTest::addColumn<QString>("expected"); // PORT for the server's port
    const QString vm = QStringLiteral("smtp://127.0.0.1:PORT/: TLS with 127.0.0.1 failed: the certificate is for vm, "
                                      "vm.example.org, not 127.0.0.1: name the server as it does, "
                                      "mail/transport=smtp://vm:PORT/");
    QTest::newRow("trusted through mail/ca_file") << QStringList{"DNS:vm", "DNS:vm.example.org"} << true << vm;
    QTest::newRow("untrusted as well") << QStringList{"DNS:vm", "DNS:vm.example.org"} << false
                                       << vm + "; The certificate is self-signed, and untrusted";
    QTest::newRow("a wildcard first") << QStringList{"DNS:*.example.org", "DNS:vm"} << true
                                      << "smtp://127.0.0.1:PORT/: TLS with 127.0.0.1 failed: the certificate is for "
                                         "*.example.org, vm, not 127.0.0.1: name the server as it does, "
                                         "mail/transport=smtp://vm:PORT/";
}

// The SMTP server with STARTTLS, as --check reaches it.
void tst_CertificateNames::transport()
{
    QFETCH(QStringList, names);
    QFETCH(bool, caFile);
    QFETCH(QString, expected);
    const ServerRoot root(names);
    QVERIFY(root.isValid());
    SmtpServer server(root, SmtpServer::Mode::StartTls);
    QVERIFY(server.start());
    MailSettings settings;
    settings.transport = QStringLiteral("smtp://127.0.0.1:%1").arg(server.port());
    if (caFile)
        settings.caFile = root.certificate();
    QElapsedTimer took;
    took.start();
    const CheckOutcome outcome = checkTransport(settings);
    // Told as the handshake fails, long before any timeout (15 s).
    QVERIFY2(took.elapsed() < 5000, qPrintable(QStringLiteral("%1 ms").arg(took.elapsed())));
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.text, expected.replace(QLatin1String("PORT"), QString::number(server.port())));
}

// Dovecot with STARTTLS as a stock local one is reached: by an address its
// certificate, made for the host name, does not name.
void tst_CertificateNames::store()
{
    const ServerRoot root({QStringLiteral("DNS:vm")});
    QVERIFY(root.isValid());
    Dovecot dovecot(root);
    QVERIFY(dovecot.start());
    MailSettings settings;
    settings.store = QStringLiteral("imap://you@127.0.0.1:%1").arg(dovecot.imapPort());
    settings.caFile = root.certificate();
    const CheckOutcome outcome = checkStore(settings);
    QVERIFY(!outcome.ok);
    QVERIFY2(outcome.text.endsWith(QStringLiteral("TLS with 127.0.0.1 failed: the certificate is for vm, not 127.0.0.1: "
                                                  "name the server as it does, mail/store=imap://you@vm:%1/")
                                       .arg(dovecot.imapPort())),
             qPrintable(outcome.text));
}

QTEST_GUILESS_MAIN(tst_CertificateNames)
#include "tst_certificatenames.moc"
