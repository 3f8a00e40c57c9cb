// What a connection's reads cost: a short answer is read into a buffer the
// connection keeps, never into one of the size the caller allows.

#include "mail/net/mailconnection.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <malloc.h>
#include <sys/resource.h>

using namespace mail;

namespace {

// The heap and the blocks of their own that large allocations take.
size_t memoryInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A large block of its own costs the system a mapping and page faults.
long pageFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

} // namespace

class tst_MailConnection : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shortAnswersReadIntoTheBufferKept_data();
    void shortAnswersReadIntoTheBufferKept();
};

void tst_MailConnection::shortAnswersReadIntoTheBufferKept_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("limit");
    // An idle tick's answer to NOOP, as IMAP reads it.
    QTest::newRow("NOOP") << QByteArray("* 12 EXISTS\r\n* 0 RECENT\r\nA0042 OK NOOP completed (0.001 + 0.000 secs).\r\n")
                          << 64 * 1024;
    QTest::newRow("SMTP reply") << QByteArray("250 2.0.0 Ok: queued as 4F1A2B3C4D\r\n") << 4096;
}

void tst_MailConnection::shortAnswersReadIntoTheBufferKept()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, limit);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    Cancellation cancellation;
    MailConnection connection(cancellation, {});
    connection.open(QStringLiteral("127.0.0.1"), server.serverPort(), false, QDeadlineTimer(5000));
    QVERIFY(server.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

    const char *kept = nullptr;
    for (int round = 0; round < 3; ++round) {
        peer->write(answer);
        QVERIFY(peer->waitForBytesWritten(5000));
        QByteArray read;
        read.reserve(answer.size());
        QVERIFY(connection.waitForData(QDeadlineTimer(5000)));
        const size_t before = memoryInUse();
        const long faultsBefore = pageFaults();
        while (read.size() < answer.size()) {
            const QByteArrayView some = connection.readSome(limit, QDeadlineTimer(5000));
            // Past the first answer (the socket's own buffer is made then),
            // an answer costs no memory more, held or passing.
#if !defined(__SANITIZE_ADDRESS__)
            // The sanitizer's allocator keeps counts of its own, and gives
            // fresh pages while freed ones wait in quarantine.
            if (round > 0) {
                QVERIFY2(memoryInUse() < before + 1024,
                         qPrintable(QStringLiteral("%1 bytes more").arg(memoryInUse() - before)));
                QCOMPARE(pageFaults(), faultsBefore);
            }
#else
            Q_UNUSED(before);
            Q_UNUSED(faultsBefore);
#endif
            if (round > 0 && read.isEmpty())
                QCOMPARE(static_cast<const void *>(some.data()), static_cast<const void *>(kept));
            if (read.isEmpty())
                kept = some.data();
            read += some;
        }
        QCOMPARE(read, answer);
    }
}

QTEST_GUILESS_MAIN(tst_MailConnection)
#include "tst_mailconnection.moc"
