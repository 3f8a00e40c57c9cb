// Mail crafted to crash, stall or bloat the reader, walked by the whole
// panel on a Maildir, an mbox and dovecot: each is shown as far as it can
// be read, the command behind it is carried out at the next tick, and a
// stop while such mail is being read is prompt.

#include "app/port.h"
#include "mail/mailclient.h"
#include "switching/seriallink.h"
#include "util/maillog.h"
#include "util/memory.h"
#include "util/panel.h"
#include "util/quickmailsettings.h"
#include "util/servers.h"
#include "util/stallmeter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace testutil;

namespace {

constexpr int kPollMs = 250;

// What reading one hostile mail may cost above the test's own memory. The
// sanitizer's redzones and its quarantine of freed memory count as resident.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kReadingPeakKb = 64 * 1024;
#else
constexpr qint64 kReadingPeakKb = 20 * 1024;
#endif

enum class Store { Maildir, Mbox, Imap };

const QByteArray kHeader = "From: " + kOperatorAddress.toUtf8() + "\r\nTo: panel@example.org\r\n";

QByteArray commandMail(const QByteArray &subject)
{
    return kHeader + "Subject: " + subject + "\r\nMessage-ID: <" + QByteArray::number(QRandomGenerator::global()->generate64())
           + "@test>\r\n\r\nx\r\n";
}

enum class TextAt { Top, Bottom };

// Multiparts `depth` levels deep, each opened by a delimiter of the one
// around it in the fewest bytes, never closed; the text "device2 on" is
// the outermost's first part or the innermost part.
QByteArray nested(int depth, TextAt at)
{
    QByteArray out = kHeader + "Subject: deep\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n";
    if (at == TextAt::Top)
        out += "--b1\r\nContent-Type: text/plain\r\n\r\ndevice2 on\r\n";
    for (int level = 1; level < depth; ++level)
        out += "--b" + QByteArray::number(level) + "\r\nContent-Type: multipart/mixed; boundary=b"
               + QByteArray::number(level + 1) + "\r\n\r\n";
    return out + "--b" + QByteArray::number(depth) + "\r\nContent-Type: text/plain\r\n\r\n"
           + (at == TextAt::Bottom ? "device2 on" : "innermost") + "\r\n--b" + QByteArray::number(depth) + "--\r\n";
}

// 800 KB of HTML whose script elements are never closed.
QByteArray scripts()
{
    return kHeader + "Subject: html\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<p>device2 on</p>"
           + QByteArray("<script>").repeated(100000) + "\r\n";
}

// 200,000 header fields, 1.6 MB, after those shown.
QByteArray headerFields()
{
    return kHeader + "Subject: device2 on\r\n" + QByteArray("Xx: ab\r\n").repeated(200000) + "\r\nx\r\n";
}

// 1 MiB of text on one line, of letters or every other byte NUL.
QByteArray oneLine(bool withNul)
{
    QByteArray line(1024 * 1024, 'x');
    if (withNul)
        for (qsizetype i = 0; i < line.size(); i += 2)
            line[i] = '\0';
    return kHeader + "Subject: one line\r\n\r\n" + line + "\r\n";
}

enum class Hostile {
    Deep5000Top, Deep5000Bottom, Deep100000Top, Deep100000Bottom, Deep30, Scripts, HeaderFields, OneLine, OneLineNul,
    SparseMbox
};

// Made in the test, not kept in its table: the memory measured is the reading's.
QByteArray hostileMail(Hostile kind)
{
    switch (kind) {
    case Hostile::Deep5000Top:
        return nested(5000, TextAt::Top);
    case Hostile::Deep5000Bottom:
        return nested(5000, TextAt::Bottom);
    case Hostile::Deep100000Top:
        return nested(100000, TextAt::Top);
    case Hostile::Deep100000Bottom:
        return nested(100000, TextAt::Bottom);
    case Hostile::Deep30:
        return nested(30, TextAt::Bottom);
    case Hostile::Scripts:
        return scripts();
    case Hostile::HeaderFields:
        return headerFields();
    case Hostile::OneLine:
        return oneLine(false);
    case Hostile::OneLineNul:
        return oneLine(true);
    case Hostile::SparseMbox: // written by Inbox::deliverSparse
        return {};
    }
    return {};
}

// The codes written and when, from the start of the test.
class TimedLink : public switching::SerialLink {
public:
    TimedLink() { m_clock.start(); }
    void open() override {}
    void writeCode(char code) override
    {
        written += code;
        at.append(m_clock.elapsed());
    }
    QString problem() const override { return {}; }
    qint64 now() const { return m_clock.elapsed(); }

    QByteArray written;
    QList<qint64> at;

private:
    QElapsedTimer m_clock;
};

// An inbox of one of the three kinds, with the panel's settings for it.
struct Inbox {
    bool start(Store kind)
    {
        store = kind;
        settings = quickMailSettings(root.filePath(QStringLiteral("outbox")), 15000);
        settings.transport = QStringLiteral("sendmail:///bin/true");
        if (kind == Store::Maildir) {
            path = root.filePath(QStringLiteral("Maildir"));
            settings.store = QStringLiteral("maildir://") + path;
        } else if (kind == Store::Mbox) {
            path = root.filePath(QStringLiteral("mbox"));
            settings.store = QStringLiteral("mbox://") + path;
        } else {
            dovecot = std::make_unique<Dovecot>(root);
            if (!dovecot->start())
                return false;
            path = dovecot->maildir();
            settings.store = QStringLiteral("imap://%1@127.0.0.1:%2").arg(Dovecot::kUser).arg(dovecot->imapPort());
            settings.passwordCommand = QStringLiteral("echo '%1'").arg(Dovecot::kPassword);
            settings.caFile = root.certificate();
        }
        return root.isValid();
    }

    void deliver(const QByteArray &message)
    {
        if (store != Store::Mbox) {
            deliverToMaildir(path, message, store == Store::Imap ? Dovecot::mailOwner() : nullptr);
            return;
        }
        // As a delivery agent appends: a "From " line, LF line ends, "From " lines quoted, a blank line.
        QByteArray entry = "From boss@example.org Thu Jan  2 10:00:00 2025\n";
        QByteArray text = message;
        text.replace("\r\n", "\n");
        for (const QByteArray &line : text.split('\n')) {
            qsizetype quotes = 0;
            while (quotes < line.size() && line[quotes] == '>')
                ++quotes;
            entry += (line.mid(quotes).startsWith("From ") ? ">" : "") + line + "\n";
        }
        entry += "\n";
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(entry), entry.size());
    }

    // An mbox message of `size` bytes, its body a hole of the file: all NUL bytes, on no disk.
    void deliverSparse(qint64 size)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        const QByteArray header = "From boss@example.org Thu Jan  2 10:00:00 2025\nFrom: " + kOperatorAddress.toUtf8()
                                  + "\nTo: panel@example.org\nSubject: sparse\n\n";
        QCOMPARE(file.write(header), header.size());
        QVERIFY(file.resize(file.size() + size));
        QVERIFY(file.seek(file.size()));
        QCOMPARE(file.write("\n\n"), 2);
    }

    // The last message of an mbox counts once the file has been still for a second.
    void settle()
    {
        if (store != Store::Mbox)
            return;
        timespec past{};
        ::clock_gettime(CLOCK_REALTIME, &past);
        past.tv_sec -= 5;
        const timespec times[2] = {past, past};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }

    Store store = Store::Maildir;
    ServerRoot root;
    std::unique_ptr<Dovecot> dovecot;
    QString path;
    mail::MailSettings settings;
};

const char *storeName(Store store)
{
    return store == Store::Maildir ? "Maildir" : store == Store::Mbox ? "mbox" : "IMAP (dovecot)";
}

} // namespace

Q_DECLARE_METATYPE(Store)
Q_DECLARE_METATYPE(Hostile)

class tst_HostileMail : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void walkedPast_data();
    void walkedPast();
    void stopWhileReading_data();
    void stopWhileReading();
};

void tst_HostileMail::walkedPast_data()
{
    QTest::addColumn<Store>("store");
    QTest::addColumn<Hostile>("kind");
    // Written for the command before it ('a'), its own ('b', or none) and the one behind it ('d').
    QTest::addColumn<QByteArray>("codes");

    for (const Store store : {Store::Maildir, Store::Mbox, Store::Imap}) {
        const char *in = storeName(store);
        // Of a text deeper than the reader goes nothing is shown; above it, it is.
        QTest::addRow("5,000 deep, command at the top, %s", in) << store << Hostile::Deep5000Top << QByteArray("abd");
        QTest::addRow("5,000 deep, command at the bottom, %s", in) << store << Hostile::Deep5000Bottom << QByteArray("ad");
        QTest::addRow("100,000 deep, command at the top, %s", in) << store << Hostile::Deep100000Top << QByteArray("abd");
        QTest::addRow("100,000 deep, command at the bottom, %s", in)
            << store << Hostile::Deep100000Bottom << QByteArray("ad");
        QTest::addRow("800 KB of <script>, %s", in) << store << Hostile::Scripts << QByteArray("abd");
        QTest::addRow("200,000 header fields, %s", in) << store << Hostile::HeaderFields << QByteArray("abd");
        QTest::addRow("1 MiB on one line, %s", in) << store << Hostile::OneLine << QByteArray("ad");
        QTest::addRow("1 MiB on one line, NUL bytes, %s", in) << store << Hostile::OneLineNul << QByteArray("ad");
    }
    QTest::newRow("4 GB, sparse, mbox") << Store::Mbox << Hostile::SparseMbox << QByteArray("ad");
    QTest::newRow("30 deep (1.7 KB), IMAP (dovecot)") << Store::Imap << Hostile::Deep30 << QByteArray("abd");
}

void tst_HostileMail::walkedPast()
{
    QFETCH(Store, store);
    QFETCH(Hostile, kind);
    QFETCH(QByteArray, codes);
    Inbox inbox;
    QVERIFY(inbox.start(store));
    const qint64 size = [&] {
        const QByteArray mail = hostileMail(kind);
        inbox.deliver(commandMail("device1 on"));
        if (kind == Hostile::SparseMbox)
            inbox.deliverSparse(qint64(4) << 30);
        else
            inbox.deliver(mail);
        inbox.deliver(commandMail("device4 on"));
        return kind == Hostile::SparseMbox ? qint64(4) << 30 : qint64(mail.size());
    }();
    inbox.settle();
    const MailLog log;
    resetPeakMemory();
    const qint64 before = memoryKb("VmRSS");

    TimedLink link;
    RealPanel panel(link, inbox.settings, app::PortTimings{0, kPollMs, 45000});
    panel.port->load();
    // How long a click would have waited, whatever was shown.
    const StallMeter stalls;
    // When each message was shown.
    QList<qint64> shown;
    QVERIFY(QTest::qWaitFor(
        [&] {
            while (shown.size() < panel.port->messageCounter())
                shown.append(link.now());
            return shown.size() == 3;
        },
        20000));
    QTest::qWait(2 * kPollMs);
    const qint64 highWater = memoryKb("VmHWM");
    // The kernel's counters are summed per thread lazily: a peak a few
    // hundred kB below what was read before is no growth, not a failure.
    const qint64 peak = std::max<qint64>(0, highWater - before);
    qInfo().noquote() << size << "bytes; shown at" << shown << "ms, codes" << link.written << "at" << link.at
                      << "ms; peak resident memory" << peak << "kB above" << before << "kB; longest UI-thread stall"
                      << stalls.longestMs() << "ms";
    QVERIFY2(stalls.longestMs() < 100, qPrintable(QString::number(stalls.longestMs())));

    // The command behind it within two ticks of it being shown, which came
    // within two ticks of the one before.
    QVERIFY2(link.written.endsWith('d'), link.written.constData());
    // Ticks come a whole tick apart: half a tick over two is still the
    // second, seen a few ms late by this loop's own sampling (502 ms seen
    // under the sanitizers); a third tick would be 750.
    const qint64 withinTwoTicks = 2 * kPollMs + kPollMs / 2;
    QVERIFY2(shown[1] - shown[0] < withinTwoTicks, qPrintable(QString::number(shown[1] - shown[0])));
    QVERIFY2(link.at.last() - shown[1] < withinTwoTicks, qPrintable(QString::number(link.at.last() - shown[1])));
    QVERIFY2(before > 0 && highWater > 0, "/proc/self/status cannot be read");
    QVERIFY2(peak < kReadingPeakKb, qPrintable(QString::number(peak)));
    // It was read as it is, in time and at the first attempt.
    const QStringList reconnects = log.warnings().filter(QStringLiteral("connection lost"));
    QVERIFY2(reconnects.isEmpty(), qPrintable(reconnects.join(QLatin1Char('\n'))));
    const QStringList late = log.warnings().filter(QStringLiteral("is not here yet"));
    QVERIFY2(late.isEmpty(), qPrintable(late.join(QLatin1Char('\n'))));
    QCOMPARE(link.written, codes);
}

void tst_HostileMail::stopWhileReading_data()
{
    QTest::addColumn<Store>("store");
    QTest::addColumn<Hostile>("kind");
    for (const Store store : {Store::Maildir, Store::Imap}) {
        const char *in = storeName(store);
        QTest::addRow("5,000 deep, %s", in) << store << Hostile::Deep5000Bottom;
        QTest::addRow("800 KB of <script>, %s", in) << store << Hostile::Scripts;
        QTest::addRow("200,000 header fields, %s", in) << store << Hostile::HeaderFields;
    }
}

void tst_HostileMail::stopWhileReading()
{
    // The panel goes away (as on SIGTERM or the close button) while the
    // worker reads ahead through hostile mail, one of them shown.
    QFETCH(Store, store);
    QFETCH(Hostile, kind);
    Inbox inbox;
    QVERIFY(inbox.start(store));
    inbox.deliver(commandMail("device1 on"));
    const QByteArray mail = hostileMail(kind);
    for (int i = 0; i < 12; ++i)
        inbox.deliver(mail);
    const MailLog log;
    TimedLink link;
    auto panel = std::make_unique<RealPanel>(link, inbox.settings, app::PortTimings{0, kPollMs, 45000});
    panel->port->load();
    const bool shown = QTest::qWaitFor([&] { return panel->port->messageCounter() >= 2; }, 5000);
    QVERIFY(shown);
    QElapsedTimer clock;
    clock.start();
    panel.reset();
    const qint64 ms = clock.elapsed();
    qInfo() << "stopped in" << ms << "ms";
    QVERIFY(link.written.startsWith('a'));
    QVERIFY2(ms < 2000, qPrintable(QString::number(ms)));
}

QTEST_MAIN(tst_HostileMail)
#include "tst_hostilemail.moc"
