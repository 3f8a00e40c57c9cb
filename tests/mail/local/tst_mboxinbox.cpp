// The inbox on an mbox file, on real files as a delivery agent and a mail
// reader leave them: appended to while it is read, rewritten, replaced,
// locked; and which store is read when none is set.

#include "mail/net/endpoint.h"
#include "mail/local/mboxinbox.h"
#include "mail/message/textpart.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace mail;

namespace {

QByteArray message(const QByteArray &subject, const QByteArray &body = "hello\n")
{
    return "From: <boss@example.org>\nTo: <panel@example.org>\nSubject: " + subject + "\nMessage-ID: <" + subject
           + "@example.org>\n\n" + body;
}

// What a delivery agent appends: the "From " line, the message with its
// "From " lines quoted (mboxrd), and the blank line that ends it.
QByteArray mboxEntry(const QByteArray &raw, int second = 0)
{
    static const QRegularExpression fromLine(QStringLiteral("^(>*From )"), QRegularExpression::MultilineOption);
    QByteArray quoted = QString::fromLatin1(raw).replace(fromLine, QStringLiteral(">\\1")).toLatin1();
    if (!quoted.endsWith('\n'))
        quoted += '\n';
    return "From boss@example.org Thu Jan  2 10:00:" + QByteArray::number(10 + second) + " 2025\n" + quoted + "\n";
}

QByteArray mboxOf(const QList<QByteArray> &messages)
{
    QByteArray out;
    for (qsizetype i = 0; i < messages.size(); ++i)
        out += mboxEntry(messages[i], int(i));
    return out;
}

bool writeFile(const QString &path, const QByteArray &data, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    return file.open(mode) && file.write(data) == data.size();
}

// As if the last write was a while ago: a last message counts only once
// the file has been still for a second.
bool age(const QString &path)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= 5;
    const timespec times[2] = {now, now};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

QList<QByteArray> readAll(MboxInbox &inbox)
{
    QList<QByteArray> out;
    for (int i = 0; i < inbox.count(); ++i)
        out << QByteArray::fromStdString(inbox.read(i).raw);
    return out;
}

QStringList keysOf(const MboxInbox &inbox)
{
    QStringList keys;
    for (int i = 0; i < inbox.count(); ++i)
        keys << QString::fromStdString(inbox.keyAt(i));
    return keys;
}

// Another process holding an fcntl write lock on the file while it lives,
// as exim4 and postfix do while they append.
class LockHolder {
public:
    explicit LockHolder(const QString &path)
    {
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0)
            return;
        const QByteArray name = QFile::encodeName(path);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            const int fd = ::open(name.constData(), O_RDWR);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        m_done = done[1];
        char ok = 'n';
        m_locked = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return m_locked; }
    void release()
    {
        if (m_pid <= 0)
            return;
        ::close(m_done);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_done = -1;
    bool m_locked = false;
};

} // namespace

class tst_MboxInbox : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void walk_data();
    void walk();
    void fieldsReadRight();
    void keysNameMessagesWhereverTheyLie();
    void appendedMessageCountsWhenComplete();
    void grownAfterCounting_data();
    void grownAfterCounting();
    void lockedMessageWaitsForTheLock_data();
    void lockedMessageWaitsForTheLock();
    void rewrites_data();
    void rewrites();
    void removedFileIsAnEmptyInbox();
    void refusedFiles_data();
    void refusedFiles();
    void unreadableWhileWalked_data();
    void unreadableWhileWalked();
    void largeMessageReadBounded();
};

void tst_MboxInbox::walk_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<QByteArray>>("messages"); // as read

    const QList<QByteArray> three{message("one"), message("two", "two\n\nparagraphs\n"), message("three")};
    QTest::newRow("three messages") << mboxOf(three) << three;
    QTest::newRow("empty file") << QByteArray() << QList<QByteArray>{};
    QTest::newRow("mboxrd quoting undone by one '>'")
        << mboxOf({message("q", "From here\n>From there\n>>From afar\n>not From\n")})
        << QList<QByteArray>{message("q", "From here\n>From there\n>>From afar\n>not From\n")};
    QTest::newRow("mboxo body line unquoted")
        << QByteArray("From a@b Thu Jan  2 10:00:00 2025\nSubject: o\n\nhi\n\n>From the start\n\n")
        << QList<QByteArray>{"Subject: o\n\nhi\n\nFrom the start\n"};
    QTest::newRow("From not after a blank line stays in the body")
        << QByteArray("From a@b Thu Jan  2 10:00:00 2025\nSubject: b\n\ntext\nFrom me, with love\n\n")
        << QList<QByteArray>{"Subject: b\n\ntext\nFrom me, with love\n"};
    QTest::newRow("CRLF lines") << QByteArray("From a@b Thu Jan  2 10:00:00 2025\r\nSubject: c\r\n\r\nx\r\n\r\n"
                                              "From a@b Thu Jan  2 10:00:01 2025\r\nSubject: d\r\n\r\ny\r\n\r\n")
                                << QList<QByteArray>{"Subject: c\r\n\r\nx\r\n", "Subject: d\r\n\r\ny\r\n"};
    QTest::newRow("empty message between two")
        << QByteArray("From a@b Thu Jan  2 10:00:00 2025\nSubject: e\n\nx\n\nFrom a@b Thu Jan  2 "
                      "10:00:01 2025\n\n"
                      "From a@b Thu Jan  2 10:00:02 2025\nSubject: f\n\ny\n\n")
        << QList<QByteArray>{"Subject: e\n\nx\n", "", "Subject: f\n\ny\n"};
    QTest::newRow("last one not ended by a blank line is not counted")
        << mboxOf({message("done")}) + "From boss@example.org Thu Jan  2 10:00:59 2025\nSubject: half\n\nbo"
        << QList<QByteArray>{message("done")};
    // Lines longer than the pieces the file is read in, and quoted lines
    // where one piece ends and the next begins.
    QByteArray longBody = QByteArray(200 * 1024, 'x') + "\n";
    for (int i = 0; i < 3000; ++i)
        longBody += (i % 7 == 0 ? ">>From line " : "From line ") + QByteArray::number(i) + "\n";
    const QList<QByteArray> long2{message("long", longBody), message("after")};
    QTest::newRow("long lines and many quoted ones") << mboxOf(long2) << long2;
}

void tst_MboxInbox::walk()
{
    QFETCH(QByteArray, file);
    QFETCH(QList<QByteArray>, messages);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    QVERIFY(writeFile(path, file));
    QVERIFY(age(path));
    MboxInbox inbox(path);
    inbox.open();
    QCOMPARE(inbox.count(), int(messages.size()));
    QCOMPARE(inbox.refresh(), int(messages.size()));
    const QList<QByteArray> read = readAll(inbox);
    QCOMPARE(read.size(), messages.size());
    for (qsizetype i = 0; i < read.size(); ++i)
        QVERIFY2(read[i] == messages[i],
                 qPrintable(QStringLiteral("message %1: %2").arg(i).arg(QString::fromLatin1(read[i].left(200)))));
    const QStringList keys = keysOf(inbox);
    QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), int(messages.size()));
    for (int i = 0; i < inbox.count(); ++i)
        QCOMPARE(inbox.read(i).key, inbox.keyAt(i));
}

void tst_MboxInbox::fieldsReadRight()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    QVERIFY(writeFile(path, mboxOf({message("device1 on", "From the phone\nthanks\n"),
                                    "From: =?UTF-8?Q?K=C3=B6ln?= <koeln@example.org>\nTo: panel@example.org\n"
                                    "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\nContent-Type: text/plain; charset=utf-8\n"
                                    "Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9\n"})));
    QVERIFY(age(path));
    MboxInbox inbox(path);
    inbox.open();
    QCOMPARE(inbox.refresh(), 2);
    const MessageFields first = fieldsOf(inbox.read(0));
    QCOMPARE(first.sender, QStringLiteral("boss@example.org"));
    QCOMPARE(first.recipient, QStringLiteral("panel@example.org"));
    QCOMPARE(first.subject, QStringLiteral("device1 on"));
    QCOMPARE(first.body, QStringLiteral("From the phone\nthanks\n"));
    const MessageFields second = fieldsOf(inbox.read(1));
    QCOMPARE(second.sender, QStringLiteral("koeln@example.org"));
    QCOMPARE(second.subject, QStringLiteral("Grüße"));
    QCOMPARE(second.body.trimmed(), QStringLiteral("café"));
}

void tst_MboxInbox::keysNameMessagesWhereverTheyLie()
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b"));
    const QByteArray same = mboxEntry(message("same"));
    QVERIFY(writeFile(a, same + mboxEntry(message("other"), 1)));
    // The same message at another offset, and a copy of it after it.
    QVERIFY(writeFile(b, mboxEntry(message("first"), 2) + same + same));
    QVERIFY(age(a) && age(b));
    MboxInbox inA(a), inB(b);
    inA.open();
    inB.open();
    QCOMPARE(inA.refresh(), 2);
    QCOMPARE(inB.refresh(), 3);
    QCOMPARE(inB.keyAt(1), inA.keyAt(0));
    QVERIFY(inB.keyAt(2) != inB.keyAt(1));
    QVERIFY(inA.keyAt(1) != inA.keyAt(0));
    QVERIFY(inA.keyAt(2).empty());
    QVERIFY(inA.keyAt(-1).empty());
    QVERIFY_THROWS_EXCEPTION(MessageGone, inA.read(2));
}

void tst_MboxInbox::appendedMessageCountsWhenComplete()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    QVERIFY(writeFile(path, mboxOf({message("one")})));
    MboxInbox inbox(path);
    inbox.open();
    // Just written: it may still grow.
    QCOMPARE(inbox.count(), 0);
    QVERIFY(age(path));
    QCOMPARE(inbox.refresh(), 1);
    const std::string firstKey = inbox.keyAt(0);

    // Written in pieces: part of the separator line, all of it, the header
    // up to its blank line and a blank line in the body (both end the file
    // in "\n\n", as a finished message does), the body without its last
    // line end.
    const QByteArray entry = mboxEntry(message("two", "first line\n\nsecond paragraph\n"), 1);
    const QByteArray one = mboxOf({message("one")});
    for (const qsizetype cut : {qsizetype(10), entry.indexOf('\n') + 1, entry.indexOf("\n\n") + 2,
                                entry.indexOf("second"), entry.size() - 1}) {
        QVERIFY(writeFile(path, one + entry.left(cut)));
        QCOMPARE(inbox.refresh(), 1);
        QCOMPARE(inbox.keyAt(0), firstKey);
        QCOMPARE(readAll(inbox), QList<QByteArray>{message("one")});
    }
    // Not ended by a blank line: not counted, however long it has been so.
    QVERIFY(age(path));
    QCOMPARE(inbox.refresh(), 1);
    QVERIFY(writeFile(path, entry.mid(entry.size() - 1), QIODevice::Append));
    QCOMPARE(inbox.refresh(), 1);
    QVERIFY(age(path));
    QCOMPARE(inbox.refresh(), 2);
    QCOMPARE(readAll(inbox), QList<QByteArray>({message("one"), message("two", "first line\n\nsecond paragraph\n")}));
    QCOMPARE(inbox.keyAt(0), firstKey);

    // A third one appended whole; the file unchanged after that changes nothing.
    QVERIFY(writeFile(path, mboxEntry(message("three"), 2), QIODevice::Append));
    QCOMPARE(inbox.refresh(), 2);
    QVERIFY(age(path));
    QCOMPARE(inbox.refresh(), 3);
    const QStringList keys = keysOf(inbox);
    QCOMPARE(inbox.refresh(), 3);
    QCOMPARE(keysOf(inbox), keys);
    QCOMPARE(fieldsOf(inbox.read(2)).subject, QStringLiteral("three"));
}

void tst_MboxInbox::grownAfterCounting_data()
{
    QTest::addColumn<QByteArray>("before"); // every message in it counts
    QTest::addColumn<QByteArray>("appended");
    QTest::addColumn<int>("whileFresh"); // counted just after the append
    QTest::addColumn<QList<QByteArray>>("whenStill");
    QTest::addColumn<bool>("lastKeepsKey");

    const QByteArray one = message("one"), two = message("two");
    QTest::newRow("text and its blank line") << mboxOf({one, two}) << QByteArray("device2 on\n\n") << 1
                                             << QList{one, two + "\ndevice2 on\n"} << false;
    QTest::newRow("a blank line more") << mboxOf({one, two}) << QByteArray("\n") << 1 << QList{one, two + "\n"}
                                       << false;
    // Never ended: it counts no more.
    QTest::newRow("text without its blank line") << mboxOf({one, two}) << QByteArray("device2 on") << 1 << QList{one}
                                                 << true;
    // The next delivery has begun: what counted stays as it was.
    QTest::newRow("the next \"From \" line begun") << mboxOf({one, two}) << QByteArray("From") << 2
                                                   << QList{one, two} << true;
    QTest::newRow("CRLF text and its blank line")
        << QByteArray("From a@b Thu Jan  2 10:00:00 2025\r\nSubject: c\r\n\r\nx\r\n\r\n") << QByteArray("y\r\n\r\n")
        << 0 << QList<QByteArray>{"Subject: c\r\n\r\nx\r\n\r\ny\r\n"} << false;
    // As the fuzz target first found it: an empty message, then one byte.
    QTest::newRow("fuzz: an empty message grown by a byte")
        << QByteArray("From \n\n") << QByteArray("o") << 0 << QList<QByteArray>{} << false;
}

void tst_MboxInbox::grownAfterCounting()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, appended);
    QFETCH(int, whileFresh);
    QFETCH(QList<QByteArray>, whenStill);
    QFETCH(bool, lastKeepsKey);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    QVERIFY(writeFile(path, before));
    QVERIFY(age(path));
    MboxInbox inbox(path);
    inbox.open();
    QVERIFY(inbox.count() > 0);
    const QStringList keysBefore = keysOf(inbox);

    QVERIFY(writeFile(path, appended, QIODevice::Append));
    QCOMPARE(inbox.refresh(), whileFresh);
    QCOMPARE(keysOf(inbox), keysBefore.mid(0, whileFresh));
    QVERIFY(age(path));
    QCOMPARE(inbox.refresh(), int(whenStill.size()));
    QCOMPARE(readAll(inbox), whenStill);
    // Those before it keep their keys; the grown one has a new one.
    const QStringList keys = keysOf(inbox);
    const qsizetype earlier = std::max<qsizetype>(0, keys.size() - 1);
    QCOMPARE(keys.mid(0, earlier), keysBefore.mid(0, earlier));
    if (!keys.isEmpty())
        QCOMPARE(keys.last() == keysBefore.value(earlier), lastKeepsKey);

    // As one look at the whole file sees it.
    MboxInbox fresh(path);
    fresh.open();
    QCOMPARE(keysOf(fresh), keys);
    QCOMPARE(readAll(fresh), whenStill);
}

void tst_MboxInbox::lockedMessageWaitsForTheLock_data()
{
    QTest::addColumn<bool>("dotLock");
    QTest::newRow("dot-lock") << true;
    QTest::newRow("fcntl lock of another process") << false;
}

void tst_MboxInbox::lockedMessageWaitsForTheLock()
{
    QFETCH(bool, dotLock);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    QVERIFY(writeFile(path, mboxOf({message("one")})));
    QVERIFY(age(path));
    MboxInbox inbox(path);
    inbox.open();
    QCOMPARE(inbox.refresh(), 1);
    std::unique_ptr<LockHolder> holder;
    if (dotLock)
        QVERIFY(writeFile(path + QStringLiteral(".lock"), "1234\n"));
    else {
        holder = std::make_unique<LockHolder>(path);
        QVERIFY(holder->locked());
    }
    // What counted stays counted while the lock is held, also while the
    // next delivery has written only the start of its "From " line: else
    // its command would be carried out again once it counts anew.
    const QStringList keys = keysOf(inbox);
    QCOMPARE(inbox.refresh(), 1);
    const QByteArray two = mboxEntry(message("two"), 1);
    QVERIFY(writeFile(path, two.left(3), QIODevice::Append));
    QCOMPARE(inbox.refresh(), 1);
    QCOMPARE(inbox.refresh(), 1);
    QCOMPARE(keysOf(inbox), keys);
    QCOMPARE(fieldsOf(inbox.read(0)).subject, QStringLiteral("one"));
    // Looks complete, but the delivery holds its lock: it may write more.
    QVERIFY(writeFile(path, two.mid(3), QIODevice::Append));
    QVERIFY(age(path));
    QCOMPARE(inbox.refresh(), 1);
    QCOMPARE(inbox.refresh(), 1);
    if (dotLock)
        QVERIFY(QFile::remove(path + QStringLiteral(".lock")));
    else
        holder->release();
    QCOMPARE(inbox.refresh(), 2);
    QCOMPARE(fieldsOf(inbox.read(1)).subject, QStringLiteral("two"));
}

void tst_MboxInbox::rewrites_data()
{
    QTest::addColumn<QList<QByteArray>>("before");
    QTest::addColumn<QList<QByteArray>>("after");
    QTest::addColumn<bool>("replaced"); // a new file renamed into place

    const QByteArray m1 = message("one"), m2 = message("two", "the second one\n"), m3 = message("three"),
                     m4 = message("four", QByteArray(400, 'z') + "\n");
    QTest::newRow("message 2 expunged in place") << QList{m1, m2, m3} << QList{m1, m3} << false;
    QTest::newRow("message 2 expunged, file replaced") << QList{m1, m2, m3} << QList{m1, m3} << true;
    QTest::newRow("message 2 expunged and a longer one delivered") << QList{m1, m2, m3} << QList{m1, m3, m4} << false;
    // Only the last message known before tells: the one after it is still where it was.
    QTest::newRow("message 2 changed to as long a text, and one delivered")
        << QList{m1, m2, m3} << QList{m1, message("owt", "the second one\n"), m3, m4} << false;
    QTest::newRow("message 1 expunged") << QList{m1, m2, m3} << QList{m2, m3} << false;
    QTest::newRow("all expunged") << QList{m1, m2, m3} << QList<QByteArray>{} << false;
    QTest::newRow("same length, other text") << QList{m1, message("abc")} << QList{m1, message("xyz")} << false;
    QTest::newRow("replaced by the same with one more") << QList{m1, m2} << QList{m1, m2, m3} << true;
    QTest::newRow("a line added to each") << QList{m1, m2} << QList{m1 + "Status: RO\n", m2 + "Status: RO\n"} << false;
}

void tst_MboxInbox::rewrites()
{
    QFETCH(QList<QByteArray>, before);
    QFETCH(QList<QByteArray>, after);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    QVERIFY(writeFile(path, mboxOf(before)));
    QVERIFY(age(path));
    MboxInbox inbox(path);
    inbox.open();
    QCOMPARE(inbox.refresh(), int(before.size()));
    const QStringList keysBefore = keysOf(inbox);

    // Rewritten as a mail reader does after an expunge; each message keeps
    // its own "From " line.
    QByteArray rewritten;
    for (const QByteArray &m : after) {
        const qsizetype was = before.indexOf(m);
        rewritten += mboxEntry(m, int(was >= 0 ? was : 10 + after.indexOf(m)));
    }
    if (replaced) {
        QVERIFY(writeFile(path + QStringLiteral(".new"), rewritten));
        QVERIFY(
            ::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(), QFile::encodeName(path).constData())
            == 0);
    } else {
        QVERIFY(writeFile(path, rewritten));
    }
    // A last message counted before counts at once; a new one once the
    // file has been still.
    const bool newLast = !after.isEmpty() && !before.contains(after.last());
    QCOMPARE(inbox.refresh(), int(after.size()) - (newLast ? 1 : 0));
    QCOMPARE(readAll(inbox), after.mid(0, inbox.count()));
    QVERIFY(age(path));
    QCOMPARE(inbox.refresh(), int(after.size()));
    QCOMPARE(readAll(inbox), after);
    // The index that held a message now holds it under its same key; what
    // is new has a key of its own.
    const QStringList keysAfter = keysOf(inbox);
    for (qsizetype i = 0; i < after.size(); ++i) {
        const qsizetype was = before.indexOf(after[i]);
        if (was >= 0)
            QCOMPARE(keysAfter[i], keysBefore[was]);
        else
            QVERIFY(!keysBefore.contains(keysAfter[i]));
    }
    // As a fresh look at the file sees it.
    MboxInbox fresh(path);
    fresh.open();
    fresh.refresh();
    QCOMPARE(keysOf(fresh), keysAfter);
}

void tst_MboxInbox::removedFileIsAnEmptyInbox()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    QVERIFY(writeFile(path, mboxOf({message("one"), message("two")})));
    QVERIFY(age(path));
    // Not made yet at the start: an empty inbox until the first delivery.
    MboxInbox notYet(dir.filePath(QStringLiteral("not yet")));
    notYet.open();
    QCOMPARE(notYet.count(), 0);
    QVERIFY(writeFile(dir.filePath(QStringLiteral("not yet")), mboxOf({message("first")})));
    QVERIFY(age(dir.filePath(QStringLiteral("not yet"))));
    QCOMPARE(notYet.refresh(), 1);
    MboxInbox inbox(path);
    inbox.open();
    QCOMPARE(inbox.refresh(), 2);
    // A mail reader removes the mailbox it emptied; delivery makes it anew.
    QVERIFY(QFile::remove(path));
    QCOMPARE(inbox.refresh(), 0);
    QVERIFY(inbox.keyAt(0).empty());
    QVERIFY(writeFile(path, mboxOf({message("three")})));
    QVERIFY(age(path));
    QCOMPARE(inbox.refresh(), 1);
    QCOMPARE(fieldsOf(inbox.read(0)).subject, QStringLiteral("three"));
}

void tst_MboxInbox::refusedFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");
    QTest::newRow("directory") << "directory"
                               << "a directory";
    QTest::newRow("symbolic link") << "link"
                                   << "symbolic link";
    QTest::newRow("fifo") << "fifo"
                          << "not a regular file";
    QTest::newRow("not an mbox") << "other"
                                 << "not an mbox file";
    QTest::newRow("another user's") << "others"
                                    << "a file of uid 65534, not this user's mailbox";
}

void tst_MboxInbox::refusedFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    const QString real = dir.filePath(QStringLiteral("real"));
    QVERIFY(writeFile(real, mboxOf({message("one")})));
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkpath(path));
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(real, path));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("other"))
        QVERIFY(writeFile(path, message("not in an mbox")));
    else if (kind == QLatin1String("others")) {
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        QVERIFY(writeFile(path, mboxOf({message("device1 on")})));
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }
    MboxInbox inbox(path);
    try {
        inbox.open();
        QFAIL("opened");
    } catch (const std::runtime_error &e) {
        const QString what = QString::fromStdString(e.what());
        QVERIFY2(what.contains(problem) && what.contains(path), qPrintable(what));
    }
    QCOMPARE(inbox.count(), 0);
}

void tst_MboxInbox::unreadableWhileWalked_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");
    QTest::newRow("a directory in its place") << "directory" << "a directory";
    QTest::newRow("given to another user") << "others" << "a file of uid 65534";
    QTest::newRow("mode 000") << "mode" << "this user may not read it";
}

// Unlike a mailbox removed (emptied), one that is there but cannot be read
// is told as such at every refresh, and what was counted stays.
void tst_MboxInbox::unreadableWhileWalked()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    const bool asRoot = ::geteuid() == 0;
    if (kind == QLatin1String("others") && !asRoot)
        QSKIP("giving a file to another user needs root");
    if (kind == QLatin1String("mode") && asRoot)
        QSKIP("root reads a file of mode 000");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    const QString aside = dir.filePath(QStringLiteral("aside"));
    const QByteArray name = QFile::encodeName(path);
    QVERIFY(writeFile(path, mboxOf({message("one"), message("two")})));
    QVERIFY(age(path));
    MboxInbox inbox(path);
    inbox.open();
    QCOMPARE(inbox.refresh(), 2);
    const std::string first = inbox.keyAt(0), second = inbox.keyAt(1);
    if (kind == QLatin1String("directory")) {
        QVERIFY(QFile::rename(path, aside));
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("others")) {
        QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
    } else {
        QCOMPARE(::chmod(name.constData(), 0), 0);
    }
    for (int look = 0; look < 2; ++look) {
        try {
            inbox.refresh();
            QFAIL("refreshed");
        } catch (const StoreUnreadable &e) {
            const QString what = QString::fromStdString(e.what());
            QVERIFY2(what.contains(problem) && what.contains(path), qPrintable(what));
        } catch (const std::exception &e) {
            QFAIL(qPrintable(QStringLiteral("not told as a store that cannot be read: ") + QString::fromUtf8(e.what())));
        }
        QCOMPARE(inbox.count(), 2);
    }
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().rmdir(path));
        QVERIFY(QFile::rename(aside, path));
    } else if (kind == QLatin1String("others")) {
        QCOMPARE(::chown(name.constData(), ::getuid(), ::getgid()), 0);
    } else {
        QCOMPARE(::chmod(name.constData(), 0600), 0);
    }
    QCOMPARE(inbox.refresh(), 2);
    QCOMPARE(inbox.keyAt(0), first);
    QCOMPARE(inbox.keyAt(1), second);
}

void tst_MboxInbox::largeMessageReadBounded()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(mboxEntry(message("small")));
    // 20 MB: a short text, then a base64 attachment with "From " lines
    // quoted in it (mboxrd), written a line at a time.
    file.write("From boss@example.org Thu Jan  2 10:00:20 2025\nFrom: boss@example.org\nSubject: big\n"
               "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
               "Content-Type: text/plain\n\ndevice2 on\n--b\nContent-Type: application/octet-stream\n"
               "Content-Transfer-Encoding: base64\n\n");
    const QByteArray line = QByteArray(76, 'A') + "\n";
    QByteArray block;
    for (int i = 0; i < 4096; ++i)
        block += i == 100 ? QByteArray(">From ") + QByteArray(70, 'B') + "\n" : line;
    qint64 bodySize = 0;
    while (bodySize < 20 << 20)
        bodySize += file.write(block);
    file.write("--b--\n\n");
    file.write(mboxEntry(message("after"), 2));
    file.close();
    QVERIFY(age(path));

    MboxInbox inbox(path);
    inbox.open();
    QCOMPARE(inbox.refresh(), 3);
    const MessageBytes big = inbox.read(1);
    QVERIFY2(big.raw.size() < size_t(kHeaderLimit + 64 * 1024), qPrintable(QString::number(big.raw.size())));
    const MessageFields fields = fieldsOf(big);
    QCOMPARE(fields.subject, QStringLiteral("big"));
    QCOMPARE(fields.body, QStringLiteral("device2 on"));
    QCOMPARE(fieldsOf(inbox.read(2)).subject, QStringLiteral("after"));
    QCOMPARE(fieldsOf(inbox.read(0)).subject, QStringLiteral("small"));
}

QTEST_APPLESS_MAIN(tst_MboxInbox)
#include "tst_mboxinbox.moc"
