// The TLS stack (OpenSSL and Qt's TLS backend, some megabytes) is loaded
// only where a store or transport connects, by the worker that connects,
// never by the window's thread.

#include "mail/mailclient.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace mail;

namespace {

bool tlsStackLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = maps.readAll();
    return all.contains("opensslbackend") || all.contains("libssl.so");
}

struct CaFileRead {
    QString text;
    bool onWindowThread;
};
QMutex g_mutex;
QList<CaFileRead> g_caFileReads;
QtMessageHandler g_previous = nullptr;

// A mail/ca_file that holds no certificate is told as it is read.
void catchCaFileRead(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text.contains(QLatin1String("mail/ca_file"))) {
        const QMutexLocker lock(&g_mutex);
        g_caFileReads.append({text, QThread::currentThread() == QCoreApplication::instance()->thread()});
    }
    g_previous(type, context, text);
}

QList<CaFileRead> caFileReads()
{
    const QMutexLocker lock(&g_mutex);
    return g_caFileReads;
}

} // namespace

class tst_TlsStack : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void loadedOnlyWhereUsed_data();
    void loadedOnlyWhereUsed();
};

void tst_TlsStack::initTestCase()
{
    // Nothing of the test's own loads it.
    QVERIFY(!tlsStackLoaded());
    g_previous = qInstallMessageHandler(catchCaFileRead);
}

void tst_TlsStack::loadedOnlyWhereUsed_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("used");
    // Once loaded it stays: the rows that load it come last.
    QTest::newRow("Maildir, sendmail") << "maildir://%1/Maildir" << "sendmail:///bin/true" << false;
    QTest::newRow("mbox, sendmail") << "mbox://%1/mbox" << "sendmail:///bin/true" << false;
    // Nothing listens on port 1: the certificates are read before the attempt.
    QTest::newRow("IMAPS") << "imaps://panel@127.0.0.1:1" << "sendmail:///bin/true" << true;
    QTest::newRow("SMTPS") << "maildir://%1/Maildir" << "smtps://panel@127.0.0.1:1" << true;
}

void tst_TlsStack::loadedOnlyWhereUsed()
{
    QFETCH(QString, store);
    QFETCH(QString, transport);
    QFETCH(bool, used);
    if (!used)
        QVERIFY(!tlsStackLoaded());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        QFile mbox(dir.filePath(QStringLiteral("mbox")));
        QVERIFY(mbox.open(QIODevice::WriteOnly));
    }
    QFile caFile(dir.filePath(QStringLiteral("ca.pem")));
    QVERIFY(caFile.open(QIODevice::WriteOnly));
    caFile.write("no certificate here\n");
    caFile.close();
    {
        const QMutexLocker lock(&g_mutex);
        g_caFileReads.clear();
    }

    MailSettings settings;
    settings.store = store.contains(QLatin1String("%1")) ? store.arg(dir.path()) : store;
    settings.transport = transport;
    settings.caFile = caFile.fileName();
    settings.outboxDirectory = dir.filePath(QStringLiteral("outbox"));
    settings.address = QStringLiteral("panel@example.org");
    settings.startupWaitMs = 2000;
    settings.timeoutMs = 2000;
    MailClient client(settings);
    // Made on the window's thread: nothing read yet, whatever the store.
    QVERIFY(caFileReads().isEmpty());
    client.signOn();
    client.fetch();
    client.compose();
    client.setRecipientAddress(QStringLiteral("op@example.org"));
    client.setSubject(QStringLiteral("status"));
    client.setBody(QStringLiteral("device1 off"));
    client.send();
    if (!used) {
        QVERIFY(client.sessionId() != 0);
        QVERIFY(client.waitForOutboxEmpty(5000));
        QVERIFY(caFileReads().isEmpty());
        QVERIFY(!tlsStackLoaded());
        return;
    }
    QTRY_COMPARE(caFileReads().size(), 1);
    QVERIFY(caFileReads().constFirst().text.contains(caFile.fileName()));
    QVERIFY(!caFileReads().constFirst().onWindowThread);
    QVERIFY(tlsStackLoaded());
}

QTEST_GUILESS_MAIN(tst_TlsStack)
#include "tst_tlsstack.moc"
