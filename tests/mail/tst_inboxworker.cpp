// The inbox worker's logic against an inbox of the test's own: which
// message an index means after expunges and arrivals, a message that cannot
// be read, and the read-ahead's bound in bytes.

#include "mail/message/inboxsource.h"
#include "mail/mailclient.h"
#include "mail/net/mailconnection.h"
#include "util/maillog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <map>
#include <memory>

#include <unistd.h>

using namespace mail;

namespace {

// What the server holds now; the source sees it as of its last refresh.
struct FakeInbox {
    struct Message {
        std::string key;
        QByteArray subject;
        qsizetype bodySize = 5;
    };
    QMutex mutex;
    std::vector<Message> messages;
    std::map<std::string, QByteArray> failing; // key -> "gone" or "break"
    QByteArray openFailure; // "network", "store" or none
    bool folderMissing = false;
    int cameBack = 0; // how often the source was told its folder was made anew
    bool unreadable = false; // refreshes and reads: a local store that cannot be read
    int opens = 0;
    int refreshes = 0;
    int reads = 0;

    // Changes only what the server holds. A source goes on showing its old list until its next
    // open or refresh, which is the gap the tests rely on.
    void set(std::vector<Message> now)
    {
        const QMutexLocker lock(&mutex);
        messages = std::move(now);
    }
};

class FakeSource final : public InboxSource {
public:
    explicit FakeSource(std::shared_ptr<FakeInbox> inbox) : m_inbox(std::move(inbox)) {}

    void open() override
    {
        const QMutexLocker lock(&m_inbox->mutex);
        ++m_inbox->opens;
        if (m_inbox->openFailure == "network")
            throw ConnectionError("cannot connect");
        if (m_inbox->openFailure == "store")
            throw std::runtime_error("not an mbox file");
        if (m_inbox->folderMissing)
            throw FolderMissing(QStringLiteral("Panel"), QStringLiteral("here"), {});
        m_view = m_inbox->messages;
    }
    int refresh() override
    {
        const QMutexLocker lock(&m_inbox->mutex);
        ++m_inbox->refreshes;
        if (m_inbox->folderMissing)
            throw FolderMissing(QStringLiteral("Panel"), QStringLiteral("here"), {});
        if (m_inbox->unreadable)
            throw StoreUnreadable("cannot read /unused/cur: Permission denied");
        m_view = m_inbox->messages;
        return count();
    }
    int count() const override { return int(m_view.size()); }
    std::string keyAt(int index) const override
    {
        return index >= 0 && index < count() ? m_view[size_t(index)].key : std::string();
    }
    // Keys rise with delivery, as UIDs and Maildir names do.
    void folderCameBack() override
    {
        const QMutexLocker lock(&m_inbox->mutex);
        ++m_inbox->cameBack;
        m_cameBack = true;
    }
    int resumeIndex(const std::deque<std::string> &shown, bool, int position) override
    {
        if (std::exchange(m_cameBack, false))
            return 0;
        if (shown.empty() || shown.back().empty())
            return std::min(position, count());
        const auto after = std::upper_bound(m_view.begin(), m_view.end(), shown.back(),
                                            [](const std::string &key, const FakeInbox::Message &m) { return key < m.key; });
        return int(after - m_view.begin());
    }
    MessageBytes read(int index) override
    {
        const QMutexLocker lock(&m_inbox->mutex);
        ++m_inbox->reads;
        if (m_inbox->unreadable)
            throw StoreUnreadable("cannot read /unused/cur: Permission denied");
        if (index < 0 || index >= count())
            throw MessageGone("no such message");
        const FakeInbox::Message &message = m_view[size_t(index)];
        const QByteArray failure = m_inbox->failing.count(message.key) ? m_inbox->failing[message.key] : QByteArray();
        if (failure == "gone")
            throw MessageGone("expunged");
        if (failure == "break")
            throw ConnectionError("the connection broke");
        const std::string raw = "From: a@example.org\r\nSubject: " + message.subject.toStdString() + "\r\n\r\n"
                                + std::string(size_t(message.bodySize), 'x') + "\r\n";
        return {raw, false, message.key};
    }

private:
    std::shared_ptr<FakeInbox> m_inbox;
    std::vector<FakeInbox::Message> m_view;
    bool m_cameBack = false;
};

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<FakeInbox> inbox = std::make_shared<FakeInbox>();

    std::unique_ptr<MailClient> client(int prefetch = 4, ProblemListener listener = {}, int tickMs = 0)
    {
        MailSettings settings;
        settings.tickMs = tickMs;
        settings.store = QStringLiteral("maildir://") + dir.filePath(QStringLiteral("unused"));
        settings.transport = QStringLiteral("sendmail:///bin/false");
        settings.outboxDirectory = dir.filePath(QStringLiteral("outbox"));
        settings.firstRetryMs = 10;
        settings.longestRetryMs = 20;
        settings.prefetch = prefetch;
        settings.problemListener = std::move(listener);
        return std::make_unique<MailClient>(settings, [inbox = inbox] { return std::make_unique<FakeSource>(inbox); });
    }
    int refreshes()
    {
        const QMutexLocker lock(&inbox->mutex);
        return inbox->refreshes;
    }
};

// The key follows from the subject: "A" gets "key-A". Subjects in alphabetical order therefore
// give the rising keys that resumeIndex needs.
FakeInbox::Message message(const char *subject)
{
    return {std::string("key-") + subject, subject};
}

// The subjects of the messages the client holds from index 0 on, as the
// reader would walk them.
QList<QByteArray> walk(MailClient &client)
{
    client.fetch();
    QList<QByteArray> subjects;
    // The count is asked for anew at each step, so messages that become ready during the walk are
    // included.
    for (int i = 0; i < client.messageCount(); ++i) {
        client.select(i);
        subjects << client.subject().toUtf8();
    }
    return subjects;
}

// The subjects the reader would show from its index `from` on.
QList<QByteArray> walkOn(MailClient &client, int from)
{
    client.fetch();
    QList<QByteArray> subjects;
    // Gives an empty list if `from` is at or past the count, which is how a test checks that
    // nothing more is shown.
    for (int i = from; i < client.messageCount(); ++i) {
        client.select(i);
        subjects << client.subject().toUtf8();
    }
    return subjects;
}

// Until the worker has read nothing for a while: it has done all that the
// last change asked of it, however slow this build is.
void settle(FakeInbox &inbox)
{
    // No real count is negative, so the first round can't end the loop and at least one wait takes
    // place.
    int before = -1;
    // Ends once two samples 300 ms apart agree. After 50 rounds, about 15 seconds, it returns even
    // if reads go on, and leaves the verdict to the caller's checks.
    for (int round = 0; round < 50; ++round) {
        int now = 0;
        {
            // Held only for the sample. Keeping it during the wait would block the very reads
            // being counted.
            const QMutexLocker lock(&inbox.mutex);
            now = inbox.reads;
        }
        if (now == before)
            return;
        before = now;
        QTest::qWait(300);
    }
}

// The times the process's threads other than this one have slept and woken.
qint64 otherThreadsWakeUps()
{
    qint64 total = 0;
    const QString self = QString::number(::gettid());
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task == self)
            continue;
        QFile status(QStringLiteral("/proc/self/task/%1/status").arg(task));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                total += line.mid(24).trimmed().toLongLong();
    }
    return total;
}

bool readyCount(MailClient &client, int count, int timeoutMs = 10000)
{
    // Fetches at each poll and accepts more than `count` messages, so callers that need an exact
    // number compare the subjects afterwards.
    return QTest::qWaitFor(
        [&] {
            client.fetch();
            return client.messageCount() >= count;
        },
        timeoutMs);
}

} // namespace

class tst_InboxWorker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void indexesFollowTheirMessages_data();
    void indexesFollowTheirMessages();
    void walkFollowsTheLastShown_data();
    void walkFollowsTheLastShown();
    void messageThatCannotBeRead_data();
    void messageThatCannotBeRead();
    void readAheadIsBoundedInBytes();
    void userToldOfStoresThatNeedThem_data();
    void userToldOfStoresThatNeedThem();
    void folderMadeAnewOnce();
    void storeThatCannotBeRead_data();
    void storeThatCannotBeRead();
    void idleTickWakesTheWorkerOnce();
};

void tst_InboxWorker::indexesFollowTheirMessages_data()
{
    // Serves both as the server's new content and as the walk expected from index 0.
    QTest::addColumn<QByteArrayList>("after");
    QTest::newRow("the first expunged") << QByteArrayList{"B", "C"};
    // The count stays the same: only the keys tell that index 0 means B now.
    QTest::newRow("the first expunged, one delivered") << QByteArrayList{"B", "C", "D"};
    QTest::newRow("one delivered") << QByteArrayList{"A", "B", "C", "D"};
    // The count stays at three here too, but no old key is left to match.
    QTest::newRow("all replaced") << QByteArrayList{"D", "E", "F"};
}

void tst_InboxWorker::indexesFollowTheirMessages()
{
    QFETCH(QByteArrayList, after);
    Fixture f;
    f.inbox->set({message("A"), message("B"), message("C")});
    const auto client = f.client();
    client->signOn();
    // The read-ahead holds all three under their present indexes.
    QVERIFY(readyCount(*client, 3));
    std::vector<FakeInbox::Message> now;
    for (const QByteArray &subject : after)
        now.push_back(message(subject.constData()));
    f.inbox->set(now);
    // Taken after the change, so a higher count proves a refresh that saw the new list. Taken
    // before it, a refresh of the old list could end the wait.
    const int before = f.refreshes();
    QVERIFY(QTest::qWaitFor(
        [&] {
            client->fetch();
            return f.refreshes() > before;
        },
        5000));
    // The refresh only renews the source's list; the messages may still have to be read again.
    settle(*f.inbox);
    QCOMPARE(walk(*client), after);
}

void tst_InboxWorker::walkFollowsTheLastShown_data()
{
    QTest::addColumn<QByteArrayList>("before");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QByteArrayList>("after");
    QTest::addColumn<QByteArrayList>("rest"); // what the walk shows from there
    const QByteArrayList abcd{"A", "B", "C", "D"};
    // B was shown last and is now at 0, so the walk resumes at server index 1, with C. Going on
    // from position 2 would skip it.
    QTest::newRow("deleted before the last shown") << abcd << 2 << QByteArrayList{"B", "C", "D"} << QByteArrayList{"C", "D"};
    QTest::newRow("the last shown deleted") << abcd << 2 << QByteArrayList{"A", "C", "D"} << QByteArrayList{"C", "D"};
    QTest::newRow("deleted after the last shown") << abcd << 2 << QByteArrayList{"A", "B", "D"} << QByteArrayList{"D"};
    QTest::newRow("all shown deleted, one delivered")
        << abcd << 2 << QByteArrayList{"C", "D", "E"} << QByteArrayList{"C", "D", "E"};
    QTest::newRow("all deleted, one delivered") << QByteArrayList{"A", "B", "C"} << 3 << QByteArrayList{"E"}
                                                << QByteArrayList{"E"};
    // The count stays at three, so position 3 would find nothing new. The key of C, now at index
    // 0, leads on to D and E.
    QTest::newRow("two shown deleted, two delivered")
        << QByteArrayList{"A", "B", "C"} << 3 << QByteArrayList{"C", "D", "E"} << QByteArrayList{"D", "E"};
}

// Other programs delete mail while the panel walks: no message after the
// last one shown is skipped, none is shown twice.
void tst_InboxWorker::walkFollowsTheLastShown()
{
    QFETCH(QByteArrayList, before);
    QFETCH(int, shown);
    QFETCH(QByteArrayList, after);
    QFETCH(QByteArrayList, rest);
    const auto messages = [](const QByteArrayList &subjects) {
        std::vector<FakeInbox::Message> list;
        for (const QByteArray &subject : subjects)
            list.push_back(message(subject.constData()));
        return list;
    };
    Fixture f;
    f.inbox->set(messages(before));
    const auto client = f.client();
    client->signOn();
    QVERIFY(readyCount(*client, int(before.size())));
    // Selecting is what makes a message count as shown; the ones after it are merely held ready.
    for (int i = 0; i < shown; ++i) {
        client->select(i);
        QCOMPARE(client->subject().toUtf8(), before[i]);
    }
    f.inbox->set(messages(after));
    const int refreshed = f.refreshes();
    QVERIFY(QTest::qWaitFor(
        [&] {
            client->fetch();
            return f.refreshes() > refreshed;
        },
        5000));
    settle(*f.inbox);
    // The reader's indexes keep counting what was shown, even if deleted since. With three shown
    // and only E left on the server, E is at index 3 and the count to wait for is 4.
    QVERIFY(readyCount(*client, shown + int(rest.size())));
    QCOMPARE(walkOn(*client, shown), rest);
    // Gives a message delivered twice the time to turn up before the check that nothing follows.
    settle(*f.inbox);
    QCOMPARE(walkOn(*client, shown + int(rest.size())), QByteArrayList());
}

void tst_InboxWorker::messageThatCannotBeRead_data()
{
    QTest::addColumn<QByteArray>("failure");
    QTest::addColumn<int>("leastOpens");
    QTest::newRow("reported gone each time") << QByteArray("gone") << 1;
    // Five breaks at the same message, each followed by a new connection.
    QTest::newRow("the connection breaks at it") << QByteArray("break") << 6;
}

// Shown empty after a few tries; the walk goes on past it.
void tst_InboxWorker::messageThatCannotBeRead()
{
    QFETCH(QByteArray, failure);
    QFETCH(int, leastOpens);
    Fixture f;
    f.inbox->set({message("A"), message("B"), message("C")});
    // Set without the lock, as no client exists yet.
    f.inbox->failing["key-B"] = failure;
    const auto client = f.client();
    client->signOn();
    // Waits longer than the default, since C becomes ready only after the tries at B are used up.
    QVERIFY(readyCount(*client, 3, 20000));
    // B keeps its index with an empty subject, so C stays at 2.
    QCOMPARE(walk(*client), (QByteArrayList{"A", "", "C"}));
    // Declared after the client, so it is released before the client is destroyed and can't hold
    // up a source still at work.
    const QMutexLocker lock(&f.inbox->mutex);
    QVERIFY2(f.inbox->opens >= leastOpens, QByteArray::number(f.inbox->opens));
}

void tst_InboxWorker::readAheadIsBoundedInBytes()
{
    Fixture f;
    std::vector<FakeInbox::Message> big;
    for (const char *subject : {"A", "B", "C", "D", "E", "F", "G", "H"})
        big.push_back({std::string("key-") + subject, subject, 900 * 1000});
    f.inbox->set(big);
    // Allows as many messages ahead as the inbox holds, so the number can't be what stops the
    // reading; only the bytes can.
    const auto client = f.client(8);
    client->signOn();
    QVERIFY(readyCount(*client, 1));
    // Without this wait, the count could be 3 merely in passing, on the way to more.
    settle(*f.inbox);
    {
        // 1.8 MB of text each: the next message and two more fill the 4 MiB.
        const QMutexLocker lock(&f.inbox->mutex);
        QCOMPARE(f.inbox->reads, 3);
    }
    // What the reader passes makes room for more.
    client->select(0);
    client->select(1);
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QMutexLocker lock(&f.inbox->mutex);
            // Two messages passed allow two more reads: 3 + 2. The test is for equality, so a
            // read-ahead that has run past five fails it.
            return f.inbox->reads == 5;
        },
        5000));
}

void tst_InboxWorker::userToldOfStoresThatNeedThem_data()
{
    QTest::addColumn<QByteArray>("failure");
    QTest::addColumn<QStringList>("told");
    QTest::newRow("the network: it mends itself") << QByteArray("network") << QStringList();
    QTest::newRow("a store that cannot be read")
        << QByteArray("store") << QStringList{"store: maildir:///unused: not an mbox file", "store: over"};
}

// Told once as it begins, once as it ends, however often it is tried.
void tst_InboxWorker::userToldOfStoresThatNeedThem()
{
    QFETCH(QByteArray, failure);
    QFETCH(QStringList, told);
    Fixture f;
    f.inbox->set({message("A")});
    f.inbox->openFailure = failure;
    // The listener refers to this and to calls, so both are declared before the client and outlive
    // it.
    QMutex mutex;
    QStringList calls;
    auto client = f.client(4, [&](MailArea area, const QString &problem) {
        const QMutexLocker lock(&mutex);
        // An empty problem text means that the trouble has ended and is recorded as "over".
        calls << (area == MailArea::Store ? QStringLiteral("store: ") : QStringLiteral("transport: "))
                     + (problem.isEmpty() ? QStringLiteral("over") : QString(problem).replace(f.dir.path(), QString()));
    });
    client->signOn();
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QMutexLocker lock(&f.inbox->mutex);
            // By the third open at least two have failed, so a report repeated at each try would
            // show up in calls.
            return f.inbox->opens >= 3;
        },
        5000));
    {
        const QMutexLocker lock(&f.inbox->mutex);
        // Lets the next retry succeed, which is what should bring the closing report.
        f.inbox->openFailure.clear();
    }
    QVERIFY(readyCount(*client, 1));
    // The client goes first because the comparison reads calls without the lock.
    client.reset();
    QCOMPARE(calls, told);
}


// A folder that went and came back holds only what came after: its
// messages are walked from the first, at the first placement, and the
// placements after that place the walk by what was shown.
void tst_InboxWorker::folderMadeAnewOnce()
{
    Fixture f;
    f.inbox->set({message("A"), message("B")});
    const auto client = f.client();
    client->signOn();
    QVERIFY(readyCount(*client, 2));
    QCOMPARE(walk(*client), (QByteArrayList{"A", "B"}));
    {
        const QMutexLocker lock(&f.inbox->mutex);
        f.inbox->folderMissing = true;
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            client->fetch();
            return client->sessionId() == 0;
        },
        5000));
    // Made anew, its one message named before the ones shown.
    {
        const QMutexLocker lock(&f.inbox->mutex);
        f.inbox->messages = {{"key-0", "X"}};
        f.inbox->folderMissing = false;
    }
    QVERIFY(readyCount(*client, 3));
    QCOMPARE(walkOn(*client, 2), QByteArrayList{"X"});
    // Another program changes it: placed after X, not from the first again.
    f.inbox->set({{"key-", "old"}, {"key-1", "Y"}});
    QVERIFY(readyCount(*client, 4));
    settle(*f.inbox);
    QCOMPARE(walkOn(*client, 3), QByteArrayList{"Y"});
    const QMutexLocker lock(&f.inbox->mutex);
    QCOMPARE(f.inbox->cameBack, 1);
}

void tst_InboxWorker::storeThatCannotBeRead_data()
{
    QTest::addColumn<bool>("byRead");
    QTest::newRow("found by the refresh before a tick") << false;
    QTest::newRow("found by the read of the next message") << true;
}

// A local store that cannot be read for a while (renamed, unmounted): no
// session meanwhile, told once as it begins and once as it ends, looked at
// before each tick however long it lasts, and the walk goes on where it
// stood: what came meanwhile is shown, nothing skipped, nothing twice.
void tst_InboxWorker::storeThatCannotBeRead()
{
    QFETCH(bool, byRead);
    constexpr int kTickMs = 100;
    Fixture f;
    f.inbox->set({message("A"), message("B"), message("C")});
    QMutex mutex;
    QStringList calls;
    const testutil::MailLog log;
    // Only the next message is read ahead: the read of B comes after A is shown.
    auto client = f.client(1, [&](MailArea area, const QString &problem) {
        const QMutexLocker lock(&mutex);
        calls << (area == MailArea::Store ? QStringLiteral("store: ") : QStringLiteral("transport: "))
                     + (problem.isEmpty() ? QStringLiteral("over") : QString(problem).replace(f.dir.path(), QString()));
    }, kTickMs);
    // The reader's tick: it asks for the count only while there is a session.
    const auto tick = [&client] {
        if (client->sessionId() != 0)
            client->fetch();
        QTest::qWait(kTickMs);
    };
    const auto unreadable = [&f](bool now) {
        const QMutexLocker lock(&f.inbox->mutex);
        f.inbox->unreadable = now;
    };
    client->signOn();
    QVERIFY(readyCount(*client, 1));
    const qint32 session = client->sessionId();
    QVERIFY(session != 0);
    if (byRead)
        unreadable(true);
    client->select(0);
    QCOMPARE(client->subject(), QStringLiteral("A"));
    if (!byRead) {
        settle(*f.inbox);
        unreadable(true);
    }
    QElapsedTimer waited;
    waited.start();
    while (client->sessionId() != 0 && waited.elapsed() < 5000)
        tick();
    QCOMPARE(client->sessionId(), 0);

    // It lasts a second: ten ticks.
    f.inbox->set({message("A"), message("B"), message("C"), message("D")});
    const int looksBefore = f.refreshes();
    int readsBefore = 0;
    {
        const QMutexLocker lock(&f.inbox->mutex);
        readsBefore = f.inbox->reads;
    }
    for (int i = 0; i < 10; ++i) {
        tick();
        QCOMPARE(client->sessionId(), 0);
    }
    const int looks = f.refreshes() - looksBefore;
    {
        // Only the refresh looks: no read is tried meanwhile.
        const QMutexLocker lock(&f.inbox->mutex);
        QCOMPARE(f.inbox->reads, readsBefore);
    }
    qInfo("%d looks at the store in 10 ticks", looks);
    QVERIFY2(looks >= 6 && looks <= 14, qPrintable(QStringLiteral("%1 looks in 10 ticks").arg(looks)));

    unreadable(false);
    waited.restart();
    while (client->sessionId() == 0 && waited.elapsed() < 5000)
        tick();
    QVERIFY2(waited.elapsed() <= 3 * kTickMs, qPrintable(QStringLiteral("back after %1 ms").arg(waited.elapsed())));
    QCOMPARE(client->sessionId(), session);
    QByteArrayList rest;
    for (int shown = 1; shown < 4; ++shown) {
        QVERIFY2(readyCount(*client, shown + 1, 5000), qPrintable(QStringLiteral("message %1 never came").arg(shown + 1)));
        client->select(shown);
        rest << client->subject().toUtf8();
    }
    QCOMPARE(rest, (QByteArrayList{"B", "C", "D"}));
    settle(*f.inbox);
    client->fetch();
    QCOMPARE(client->messageCount(), 4);
    {
        const QMutexLocker lock(&f.inbox->mutex);
        QCOMPARE(f.inbox->opens, 1);
    }
    client.reset();
    QCOMPARE(calls, (QStringList{"store: maildir:///unused: cannot read /unused/cur: Permission denied", "store: over"}));
    QCOMPARE(log.warnings().filter(QStringLiteral("cannot read /unused/cur")).size(), 1);
}

// An idle tick costs the worker one wake-up, for its refresh before the
// tick: the worker times that itself on the tick's grid, the tick does not
// wake it to ask for it.
void tst_InboxWorker::idleTickWakesTheWorkerOnce()
{
    constexpr int kTickMs = 100;
    constexpr int kTicks = 30;
    Fixture f;
    f.inbox->set({message("A")});
    auto client = f.client(4, {}, kTickMs);
    client->signOn();
    QVERIFY(readyCount(*client, 1));
    client->select(0);
    int ticks = 0;
    qint64 wakeUpsBefore = 0;
    int refreshesBefore = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.callOnTimeout([&] {
        client->fetch();
        // Settled after a few ticks: the read-ahead and the schedule's first lead.
        if (++ticks == 5) {
            wakeUpsBefore = otherThreadsWakeUps();
            refreshesBefore = f.refreshes();
        }
    });
    timer.start(kTickMs);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5 + kTicks, 20000);
    timer.stop();
    const double wakeUps = double(otherThreadsWakeUps() - wakeUpsBefore) / kTicks;
    const int refreshes = f.refreshes() - refreshesBefore;
    qInfo("%.2f wake-ups of the workers and %d refreshes in %d idle ticks", wakeUps, refreshes, kTicks);
    // Every tick has its refresh, and no more.
    QVERIFY2(refreshes >= kTicks - 2 && refreshes <= kTicks + 2, qPrintable(QString::number(refreshes)));
    QVERIFY2(wakeUps < 1.5, qPrintable(QStringLiteral("%1 wake-ups per tick").arg(wakeUps)));
}

// Runs without a display but still provides the application object and event handling that the
// waits use.
QTEST_GUILESS_MAIN(tst_InboxWorker)
#include "tst_inboxworker.moc"
