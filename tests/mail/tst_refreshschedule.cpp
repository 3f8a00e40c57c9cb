// When the inbox worker refreshes before each tick: from the ticks' grid
// and what the store's refreshes and reads took.

#include "mail/refreshschedule.h"

#include <QTest>

#include <algorithm>
#include <cstdlib>

class tst_RefreshSchedule : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void delays_data();
    void delays();
};

void tst_RefreshSchedule::delays_data()
{
    // The reader's tick, then fetches in turn: when each came (the first is
    // the start-up read) and what a refresh and a read took just before it
    // (0: none measured; a refresh below 0 found new mail); then the delays
    // from each fetch to the refresh for the next tick.
    QTest::addColumn<qint64>("tickMs");
    QTest::addColumn<qint64>("openMs"); // what opening the store took; 0: not measured
    QTest::addColumn<QList<qint64>>("fetches");
    QTest::addColumn<QList<qint64>>("refreshes");
    QTest::addColumn<QList<qint64>>("reads");
    QTest::addColumn<QList<qint64>>("delays");
    using L = QList<qint64>;
    // The first tick comes a tick after the start-up read, and has its refresh too.
    QTest::newRow("the start-up read: before the first tick") << qint64(5000) << qint64(0) << L{0} << L{0} << L{0} << L{4895};
    QTest::newRow("the start-up read, a message read in 40 ms")
        << qint64(5000) << qint64(0) << L{0} << L{0} << L{40} << L{4842};
    // 10 ms, a read of three times that until one is measured, 2 % of the tick (100) and 5 before the next tick.
    QTest::newRow("steady 5 s tick") << qint64(5000) << qint64(0) << L{0, 5000, 10000, 15000} << L{0, 10, 10, 10} << L{0, 0, 0, 0}
                                     << L{4895, 4855, 4855, 4855};
    // The start-up took long (a status mail's pauses): the tick's grid starts with the first tick.
    QTest::newRow("a long start-up") << qint64(5000) << qint64(0) << L{0, 5400, 10400} << L{0, 10, 10} << L{0, 0, 0}
                                     << L{4895, 4855, 4855};
    // A tick held up by 400 ms: the next one comes on time all the same.
    QTest::newRow("a late tick") << qint64(5000) << qint64(0) << L{0, 5000, 10400, 15000, 20000} << L{0, 10, 10, 10, 10}
                                 << L{0, 0, 0, 0, 0} << L{4895, 4855, 4455, 4855, 4855};
    // A server 50 ms away: the refresh (55, at first taken as a third of
    // the start-up's read) and the read after it (165) end before the
    // tick, also where that is more than a tenth of it.
    QTest::newRow("a server 50 ms away") << qint64(500) << qint64(0) << L{0, 500, 1000} << L{0, 55, 55} << L{165, 165, 0}
                                         << L{265, 265, 265};
    // dovecot with 10,000 messages: its NOOP takes 20 ms, a read 25.
    QTest::newRow("a slow NOOP, a quick read") << qint64(500) << qint64(0) << L{0, 500, 1000} << L{0, 20, 20} << L{0, 25, 25}
                                               << L{485, 440, 440};
    // dovecot on a large folder: the refresh that finds new mail is the slow
    // one, and it counts however many quick ones come after it.
    QTest::newRow("new mail takes longer to refresh")
        << qint64(500) << qint64(0) << L{0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000}
        << L{0, -60, 2, 2, 2, 2, 2, 2, 2, 2, 2} << L{0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}
        << L{485, 420, 420, 420, 420, 420, 420, 420, 420, 420, 420};
    // One stall (a delayed ACK) in a read counts for the next reads, then goes.
    QTest::newRow("a stall in one read")
        << qint64(500) << qint64(0) << L{0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000}
        << L{0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2} << L{0, 45, 3, 3, 3, 3, 3, 3, 3, 3, 3}
        << L{485, 438, 438, 438, 438, 438, 438, 438, 438, 480, 480};
    // Never earlier than three quarters of the tick.
    QTest::newRow("slow server") << qint64(5000) << qint64(0) << L{0, 5000, 10000} << L{0, 1000, 1000} << L{0, 0, 0}
                                 << L{4895, 1250, 1250};
    // dovecot opening a folder of 10,000 messages takes 400 ms, and its
    // first refresh to find new mail 350: until then the open counts.
    QTest::newRow("a large folder") << qint64(1000) << qint64(400) << L{0, 1000, 2000} << L{0, 2, -350}
                                    << L{0, 1, 1} << L{575, 574, 624};
    QTest::newRow("fast tick") << qint64(500) << qint64(0) << L{0, 500, 1000} << L{0, 2, 2} << L{0, 0, 0} << L{485, 477, 477};
    QTest::newRow("no tick known: at once") << qint64(0) << qint64(0) << L{0, 5000, 10000} << L{0, 2, 2} << L{0, 0, 0}
                                            << L{0, 0, 0};
}

void tst_RefreshSchedule::delays()
{
    QFETCH(qint64, tickMs);
    QFETCH(qint64, openMs);
    QFETCH(QList<qint64>, fetches);
    QFETCH(QList<qint64>, refreshes);
    QFETCH(QList<qint64>, reads);
    QFETCH(QList<qint64>, delays);
    mail::RefreshSchedule schedule(tickMs);
    if (openMs > 0)
        schedule.openTook(openMs);
    QList<qint64> found;
    for (qsizetype i = 0; i < fetches.size(); ++i) {
        if (refreshes[i] != 0)
            schedule.refreshTook(std::abs(refreshes[i]), refreshes[i] < 0);
        if (reads[i] > 0)
            schedule.readTook(reads[i]);
        const qint64 nextTick = schedule.nextTickAfterFetch(fetches[i]);
        found << (nextTick < 0 ? 0 : std::max<qint64>(0, nextTick - schedule.leadMs() - fetches[i]));
    }
    QCOMPARE(found, delays);
}

QTEST_GUILESS_MAIN(tst_RefreshSchedule)
#include "tst_refreshschedule.moc"
