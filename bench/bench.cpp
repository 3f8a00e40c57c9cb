// Dovrask benchmark: what one poll tick costs the window and the network,
// with inboxes of 1,000 to 100,000 messages, on IMAP (dovecot) and Maildir,
// through a slow link, beside a naive client that runs curl per tick.
// Prints one table; every figure with its goal. Never fails on a figure.
//
//   dovrask_bench [--quick | --latency | --idle | --large | --show]
//   --quick: inboxes up to 10,000 messages; --latency: only the latency figure

#include "app/application.h"
#include "app/port.h"
#include "mail/mailclient.h"
#include "settingsbench.h"
#include "showbench.h"
#include "signedbench.h"
#include "switching/serialportlink.h"
#include "util/fakes.h"
#include "util/panel.h"
#include "util/proxy.h"
#include "util/pty.h"
#include "util/scriptedserver.h"
#include "util/servers.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <vector>

#include <pwd.h>
#include <unistd.h>

using namespace testutil;

namespace {

const QString kOperator = kOperatorAddress;

// One line of the final table. Figure and goal are finished text; whoever reports the row decides
// whether the goal is met, and printing only repeats that verdict.
struct Row {
    QString what, figure, goal;
    bool met;
};
std::vector<Row> g_rows;

// Says the figure on stderr at once, as progress during a long run, and keeps it for printTable,
// which writes to stdout at the end.
void report(const QString &what, const QString &figure, const QString &goal, bool met)
{
    g_rows.push_back({what, figure, goal, met});
    std::fprintf(stderr, "  %s: %s (goal %s)\n", qPrintable(what), qPrintable(figure), qPrintable(goal));
}

struct Stats {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

Stats statsOf(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(q * double(values.size())))]; };
    return {at(0.5), at(0.9), at(0.99), values.back()};
}

// Three decimals below 10 ms, because tick times are judged against a goal of 1 ms; one decimal is
// enough above that.
QString ms(double value)
{
    return value < 10 ? QString::number(value, 'f', 3) : QString::number(value, 'f', 1);
}

// Writes messages straight into a Maildir, as a delivery agent would, fast.
class Generator {
public:
    // With a null owner, or one the system doesn't know, m_uid stays -1 and the files keep the
    // owner of this process. Handing them to another user needs root.
    Generator(QString maildir, const char *owner) : m_maildir(std::move(maildir))
    {
        for (const char *sub : {"cur", "new", "tmp"})
            QDir().mkpath(m_maildir + QLatin1Char('/') + QLatin1String(sub));
        if (owner)
            if (const passwd *user = ::getpwnam(owner)) {
                m_uid = int(user->pw_uid);
                m_gid = int(user->pw_gid);
            }
    }
    int count() const { return m_count; }
    // Only adds what is missing, so one generator grows its inbox from size to size: after
    // fillTo(1000), fillTo(10000) writes 9,000 files. A total at or below the count writes
    // nothing.
    void fillTo(int total)
    {
        for (; m_count < total; ++m_count) {
            // The counter goes into both the seconds and the padded number, so names are unique
            // and sort in the order of writing: message 42 becomes 1700000042.M000042P4242.bench.
            // The name also makes the Message-ID unique.
            const QByteArray name = QStringLiteral("%1.M%2P4242.bench")
                                        .arg(1700000000 + m_count)
                                        .arg(m_count, 6, 10, QLatin1Char('0'))
                                        .toLatin1();
            // The number in the subject is what subjectNumber reads back to check that messages
            // are shown in order.
            const QByteArray message = "From: someone@example.net\r\nTo: panel@example.org\r\nSubject: bench "
                                       + QByteArray::number(m_count)
                                       + "\r\nMessage-ID: <" + name + "@bench>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000"
                                       "\r\n\r\nA message of the benchmark's inbox, number "
                                       + QByteArray::number(m_count) + ".\r\n";
            // The file goes straight into cur, marked as seen by the S flag, and not through tmp
            // and new. No panel is open on the inbox while it is being filled.
            const QByteArray path = QFile::encodeName(m_maildir) + "/cur/" + name + ":2,S";
            FILE *file = std::fopen(path.constData(), "wb");
            std::fwrite(message.constData(), 1, size_t(message.size()), file);
            std::fclose(file);
            if (m_uid >= 0)
                [[maybe_unused]] const int ignored = ::chown(path.constData(), uid_t(m_uid), gid_t(m_gid));
        }
    }

private:
    QString m_maildir;
    int m_count = 0;
    int m_uid = -1, m_gid = -1;
};

// The servers and paths the measurements share. root is declared first because the servers are
// built on it: members are destroyed in reverse order, so both servers are gone before it is.
struct Bench {
    ServerRoot root;
    std::unique_ptr<Dovecot> dovecot;
    std::unique_ptr<SmtpServer> smtp;
    QString maildir; // the Maildir store's inbox (not dovecot's)

    // Needs smtp to be set, since its port goes into the transport. Measurements change single
    // fields of the returned copy, such as the time limits or the CA file.
    mail::MailSettings settings(const QString &store) const
    {
        mail::MailSettings s;
        s.store = store;
        s.transport = QStringLiteral("smtp://127.0.0.1:%1").arg(smtp->port());
        s.passwordCommand = QStringLiteral("echo '%1'").arg(Dovecot::kPassword);
        s.caFile = root.certificate();
        s.address = QStringLiteral("panel@example.org");
        s.outboxDirectory = root.filePath(QStringLiteral("outbox"));
        s.startupWaitMs = 30000;
        return s;
    }
    // The port is the caller's choice, so that the same user can be sent to dovecot directly or
    // through a proxy that counts or delays.
    QString imapStore(int port) const { return QStringLiteral("imap://%1@127.0.0.1:%2").arg(Dovecot::kUser).arg(port); }
    QString maildirStore() const { return QStringLiteral("maildir://") + maildir; }
};

// Ticked by hand unless given a poll interval.
struct Panel : RealPanel {
    Panel(mail::MailSettings settings, switching::SerialLink &link, int pollMs = 1000000,
          mail::StartAt startAt = mail::StartAt::First)
        : RealPanel(link, std::move(settings), app::PortTimings{0, pollMs, 1000000}, startAt)
    {
    }
    double loadMs()
    {
        QElapsedTimer timer;
        timer.start();
        port->load();
        return double(timer.nsecsElapsed()) / 1e6;
    }
    // One Timer1 tick, timed on the UI thread.
    double tickMs()
    {
        QElapsedTimer timer;
        timer.start();
        QMetaObject::invokeMethod(port->Timer1, "timeout");
        return double(timer.nsecsElapsed()) / 1e6;
    }
};

// "bench 42" gives 42. Another subject, or an empty field before the first message, gives -1.
int subjectNumber(const QString &subject)
{
    return subject.startsWith(QStringLiteral("bench ")) ? subject.mid(6).toInt() : -1;
}

// Ticks `count` times, `spacingMs` apart; returns the UI-thread times and
// checks that the messages shown come in order, none skipped.
std::vector<double> tick(Panel &panel, int count, int spacingMs, int *shown, bool *inOrder)
{
    std::vector<double> times;
    int last = subjectNumber(panel.port->Text2->text());
    *shown = 0;
    *inOrder = true;
    for (int i = 0; i < count; ++i) {
        // The wait runs the event loop, which lets answers come in between ticks. It lies outside
        // the timed part, so the figures hold only what the tick itself costs the UI thread.
        QTest::qWait(spacingMs);
        // The counter tells whether this tick showed a message. A tick that showed none still
        // counts as a time, but not for the order check.
        const qint32 before = panel.port->messageCounter();
        times.push_back(panel.tickMs());
        if (panel.port->messageCounter() != before) {
            const int number = subjectNumber(panel.port->Text2->text());
            // The first message has no predecessor to compare with, unless one was on screen
            // before this loop. If loading showed "bench 0", the next must be 1; a jump to 2 makes
            // inOrder false for the rest of the run.
            if (*shown > 0 || before > 0)
                *inOrder = *inOrder && number == last + 1;
            last = number;
            ++*shown;
        }
    }
    return times;
}

// A number from a file of /proc/self ("VmHWM:" in status, "rchar:" in io).
long long procFigure(const char *file, const QByteArray &key)
{
    // The kernel writes one "key: number unit" line per figure. The key is cut off and the first
    // word of the rest is taken, so "VmHWM:   51200 kB" gives 51200. A key that isn't found gives
    // -1.
    QFile figures(QStringLiteral("/proc/self/") + QLatin1String(file));
    figures.open(QIODevice::ReadOnly);
    for (const QByteArray &line : figures.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

// The high-water mark of resident memory in kB. It never falls within a process that merely frees
// memory, so measurements that need a figure of their own run in a child.
long long peakRssKb()
{
    return procFigure("status", "VmHWM:");
}

// Counts what read calls returned, whether it came from disk or from the page cache. A file
// already cached therefore costs as much here as one read for the first time.
long long readBytes()
{
    return procFigure("io", "rchar:");
}

// A child's panel: the store, the password command, the CA file and the
// outbox as its parent passed them; a sendmail that takes everything.
mail::MailSettings childSettings(const QString &store, const QString &passwordCommand, const QString &caFile,
                                 const QString &outbox, int startupWaitMs)
{
    app::returnLargeBuffersAtOnce(); // as the program does
    mail::MailSettings settings;
    settings.store = store;
    settings.transport = QStringLiteral("sendmail:///bin/true");
    settings.passwordCommand = passwordCommand;
    settings.caFile = caFile;
    settings.outboxDirectory = outbox;
    settings.startupWaitMs = startupWaitMs;
    return settings;
}

// Child: walk past `messages` messages with the panel, then print peak RSS.
int walkChild(const QStringList &arguments)
{
    // The arguments come in the order childPeakRssKb passes them: store, message count, password
    // command, CA file, outbox.
    const mail::MailSettings settings = childSettings(arguments[0], arguments[2], arguments[3], arguments[4], 30000);
    const int messages = arguments[1].toInt();
    RecordingLink link;
    Panel panel(settings, link);
    panel.loadMs();
    QElapsedTimer timer;
    timer.start();
    // The 5 minute limit ends a walk that stalls. The wait of 1 ms before each tick gives the
    // event loop its turn to take in fetched messages.
    while (panel.port->messageCounter() < messages && timer.elapsed() < 300000) {
        QTest::qWait(1);
        panel.tickMs();
    }
    // The parent splits this line at the space, so it must be the only thing the child prints to
    // stdout. The counter tells it how far the walk came.
    std::printf("%lld %d\n", peakRssKb(), panel.port->messageCounter());
    return 0;
}

// Runs this program again as a child, headless and quiet, so that its
// memory figures are its own.
void startChild(QProcess &child, const QStringList &arguments)
{
    // The child's stderr passes through to ours, while its stdout stays readable for the parent as
    // the result.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dovrask.*=false"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), arguments);
}

// Has a child walk the given number of messages and returns its peak memory in kB. The count stays
// the same for inboxes of different sizes, so that a difference comes from the size of the inbox.
long long childPeakRssKb(const Bench &bench, const QString &store, int messages)
{
    QProcess child;
    startChild(child,
                {QStringLiteral("--walk"), store, QString::number(messages),
                 QStringLiteral("echo '%1'").arg(Dovecot::kPassword), bench.root.certificate(),
                 bench.root.filePath(QStringLiteral("outbox-child"))});
    // Ten minutes, twice the child's own limit for the walk, leaves room for start-up and lets a
    // stalled child still report.
    child.waitForFinished(600000);
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    // A walk that ended early is named on stderr, with the count it reached.
    if (fields.size() < 2 || fields[1].toInt() < messages)
        std::fprintf(stderr, "  walk child reached %s of %d\n", fields.value(1).constData(), messages);
    return fields.value(0).toLongLong();
}

void measureTicks(Bench &bench, const QString &storeName, const QString &store, int size)
{
    RecordingLink link;
    Panel panel(bench.settings(store), link);
    panel.loadMs();
    int shown = 0;
    bool inOrder = true;
    // 250 ticks with one message shown per tick stay well inside the smallest inbox of 1,000, so
    // the walk doesn't run out of messages while it is timed.
    const Stats stats = statsOf(tick(panel, 250, 4, &shown, &inOrder));
    report(QStringLiteral("1. tick UI time, %1, %2 msgs (p50/p99/max ms)").arg(storeName).arg(size),
           QStringLiteral("%1 / %2 / %3, %4 shown%5")
               .arg(ms(stats.p50), ms(stats.p99), ms(stats.max))
               .arg(shown)
               .arg(inOrder ? QString() : QStringLiteral(", OUT OF ORDER")),
           QStringLiteral("p99 < 1 ms, flat"), stats.p99 < 1.0 && inOrder);
}

// Being quick isn't enough: if no benchmark subject is in the field when load() returns, the goal
// counts as missed whatever the time.
void measureStartup(Bench &bench, const QString &storeName, const QString &store, int size, double goalMs)
{
    RecordingLink link;
    Panel panel(bench.settings(store), link);
    const double startMs = panel.loadMs();
    const bool shown = panel.port->Text2->text().startsWith(QStringLiteral("bench"));
    report(QStringLiteral("6. start-up to first message, %1, %2 msgs (ms)").arg(storeName).arg(size),
           ms(startMs) + (shown ? QString() : QStringLiteral(" (nothing shown)")),
           QStringLiteral("< %1 ms").arg(goalMs), startMs < goalMs && shown);
}

void measureSlowServer(Bench &bench, int delayMs, int size)
{
    // The panel is pointed at the proxy's port, so each answer from dovecot reaches it late by
    // delayMs. The UI thread must not feel that delay.
    Proxy proxy(bench.dovecot->imapPort());
    proxy.setDelayMs(delayMs);
    RecordingLink link;
    mail::MailSettings settings = bench.settings(bench.imapStore(proxy.port()));
    // Well above the longest delay used here, 2,000 ms, so that a late answer isn't taken for a
    // lost server.
    settings.timeoutMs = 15000;
    // Signing on takes a dozen answers; let start-up wait for it.
    settings.startupWaitMs = 120000;
    Panel panel(settings, link);
    panel.loadMs();
    int shown = 0;
    bool inOrder = true;
    // The spacing lets the run span several delayed answers: 200 ticks of 100 ms last 20 s, ten
    // delays of 2,000 ms; 200 ticks of 20 ms last 4 s, twenty delays of 200 ms.
    const Stats stats = statsOf(tick(panel, 200, delayMs >= 1000 ? 100 : 20, &shown, &inOrder));
    report(QStringLiteral("2. tick UI time, IMAP +%1 ms per answer, %2 msgs (p50/p99/max ms)").arg(delayMs).arg(size),
           QStringLiteral("%1 / %2 / %3, %4 shown, %5")
               .arg(ms(stats.p50), ms(stats.p99), ms(stats.max))
               .arg(shown)
               .arg(inOrder ? QStringLiteral("in order") : QStringLiteral("OUT OF ORDER")),
           QStringLiteral("p99 < 1 ms, in order"), stats.p99 < 1.0 && inOrder && shown > 0);
}

// Child: start a panel on an inbox whose first message is large, then tick;
// prints peak RSS (kB), bytes read through read() calls, start-up to the
// first message's fields (ms) and the ticks' p99 (ms).
int largeChild(const QStringList &arguments)
{
    // Here the arguments are store, password command, CA file and outbox, as measureLargeMessages
    // passes them.
    const mail::MailSettings settings = childSettings(arguments[0], arguments[1], arguments[2], arguments[3], 60000);
    RecordingLink link;
    Panel panel(settings, link);
    // Read just before and just after load(), so the byte count leaves out both building the panel
    // and the ticks that follow.
    const long long before = readBytes();
    const double startMs = panel.loadMs();
    const long long read = readBytes() - before;
    std::vector<double> ticks;
    for (int i = 0; i < 50; ++i) {
        QTest::qWait(2);
        ticks.push_back(panel.tickMs());
    }
    const bool shown = panel.port->Text2->text() == QStringLiteral("a large report");
    // Five fields on one line of stdout; the parent takes fewer than five as a failed child. The
    // last one is 1 only if the large message's subject was on screen after the ticks.
    std::printf("%lld %lld %.3f %.3f %d\n", peakRssKb(), read, startMs, statsOf(ticks).p99, shown ? 1 : 0);
    return 0;
}

// Removes the messages and leaves the three directories in place, so a server using the Maildir
// can go on.
void emptyMaildir(const QString &maildir)
{
    for (const char *sub : {"cur", "new", "tmp"}) {
        const QDir dir(maildir + QLatin1Char('/') + QLatin1String(sub));
        for (const QString &name : dir.entryList(QDir::Files))
            QFile::remove(dir.filePath(name));
    }
}

// The only message: about `size` bytes, four tenths text, then an attachment.
void writeLargeMessage(const QString &maildir, qint64 size, const char *owner)
{
    // The large message must be the first one the panel meets, so everything else has to go.
    emptyMaildir(maildir);
    // A new name each time: a server knows a message by its file's name.
    QFile file(maildir + QStringLiteral("/new/1600000000.M%1P1.large").arg(size));
    file.open(QIODevice::WriteOnly);
    file.write("From: someone@example.net\r\nTo: panel@example.org\r\nSubject: a large report\r\n"
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"cut-here\"\r\n\r\n"
               "--cut-here\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n");
    const QByteArray line("All figures of the week, one line after another, as reports go.\r\n");
    // Whole lines of 65 bytes are written until the share is reached, so the text runs over by
    // less than a line: for a size of 10,000 it is 62 lines, 4,030 bytes.
    for (qint64 written = 0; written < size * 4 / 10; written += line.size())
        file.write(line);
    file.write("\r\n--cut-here\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"photo.jpg\"\r\n\r\n");
    // 76 characters is the longest base64 line MIME allows, and a multiple of four, so the
    // attachment can be decoded line by line. With the line end, 65 such lines make up the half of
    // a 10,000 byte message.
    const QByteArray encoded = QByteArray(76, 'Q') + "\r\n";
    for (qint64 written = 0; written < size / 2; written += encoded.size())
        file.write(encoded);
    file.write("\r\n--cut-here--\r\n");
    file.close();
    if (owner)
        if (const passwd *user = ::getpwnam(owner))
            [[maybe_unused]] const int ignored =
                ::chown(QFile::encodeName(file.fileName()).constData(), user->pw_uid, user->pw_gid);
}

// Measures each size in a child, first on IMAP and then on a Maildir. It empties dovecot's own
// inbox, so it can't run once that inbox holds messages another measurement still needs.
void measureLargeMessages(Bench &bench)
{
    const QString maildir = bench.root.filePath(QStringLiteral("large-Maildir"));
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(maildir + QLatin1Char('/') + QLatin1String(sub));
    // Peak memory with the smallest message, one for each store: the baseline for the larger ones.
    long long firstRss[2] = {0, 0};
    // The smallest size must come first, because its memory figure is what the later sizes are
    // compared with.
    const QList<qint64> sizes{10 * 1000, 1000 * 1000, 10 * 1000 * 1000, 100 * 1000 * 1000};
    for (int store = 0; store < 2; ++store) {
        const bool imap = store == 0;
        for (const qint64 size : sizes) {
            writeLargeMessage(imap ? bench.dovecot->maildir() : maildir, size, imap ? "nobody" : nullptr);
            // A new proxy for each message, so that its byte count belongs to this child alone.
            // The warm-up below goes to dovecot directly and stays out of the count.
            Proxy proxy(bench.dovecot->imapPort());
            if (imap) {
                // dovecot reads a new message through once when first asked; not the panel's cost.
                mail::MailClient warm(bench.settings(bench.imapStore(bench.dovecot->imapPort())));
                warm.signOn();
            }
            QProcess child;
            startChild(child,
                        {QStringLiteral("--large"),
                         imap ? bench.imapStore(proxy.port()) : QStringLiteral("maildir://") + maildir,
                         QStringLiteral("echo '%1'").arg(Dovecot::kPassword), bench.root.certificate(),
                         bench.root.filePath(QStringLiteral("outbox-large"))});
            child.waitForFinished(600000);
            const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
            if (f.size() < 5) {
                report(QStringLiteral("9. large message"), QStringLiteral("child failed"), QString(), false);
                continue;
            }
            const long long rss = f[0].toLongLong();
            // For IMAP the proxy has seen what crossed the network; for the Maildir the child's
            // own read count stands in, as there is no connection to watch.
            const double bytes = imap ? double(proxy.bytesToClient()) : f[1].toDouble();
            const double startMs = f[2].toDouble(), tickP99 = f[3].toDouble();
            const bool shown = f[4] == "1";
            if (size == sizes.front())
                firstRss[store] = rss;
            // Memory is in kB, so 10 * 1024 is the 10 MB allowance: if the smallest message took
            // 40,960 kB, the others may take 51,200 kB. This is what shows that a 100 MB message
            // isn't held in memory whole.
            const bool met = shown && rss <= firstRss[store] + 10 * 1024 && bytes <= 2e6 && tickP99 < 1.0
                             && startMs <= 300;
            report(QStringLiteral("9. first message of %1 MB, %2: peak RSS MB / MB read / start-up to fields ms / "
                                  "tick p99 ms")
                       .arg(double(size) / 1e6, 0, 'g', 3)
                       .arg(imap ? QStringLiteral("IMAP") : QStringLiteral("Maildir")),
                   QStringLiteral("%1 / %2 / %3 / %4%5")
                       .arg(double(rss) / 1024, 0, 'f', 1)
                       .arg(bytes / 1e6, 0, 'f', 2)
                       .arg(ms(startMs), ms(tickP99))
                       .arg(shown ? QString() : QStringLiteral(", NOT SHOWN")),
                   QStringLiteral("RSS within 10 MB of 10 KB; <= 2 MB; <= 300 ms; < 1 ms"), met);
        }
        // Leaves dovecot's inbox empty for the generator, whose message 0 must be the first one
        // there.
        emptyMaildir(imap ? bench.dovecot->maildir() : maildir);
    }
}

struct Traffic {
    double roundTrips, bytes;
};

// Round trips and bytes per tick once the walk has caught up with the inbox.
Traffic idleTraffic(Bench &bench, int size)
{
    // Uses the mail client without a panel, so the traffic counted is that of fetch() alone.
    Proxy proxy(bench.dovecot->imapPort());
    mail::MailClient client(bench.settings(bench.imapStore(proxy.port())));
    client.signOn();
    client.fetch();
    // As the reader stands when it has shown every message.
    client.select(client.messageCount() > 0 ? size - 1 : 0);
    // Lets the answers to sign-on and the first fetch drain before the counters are read;
    // otherwise they would be charged to the idle ticks.
    QTest::qWait(300);
    const long long trips = proxy.roundTrips(), bytes = proxy.bytesToServer() + proxy.bytesToClient();
    const int ticks = 50;
    for (int i = 0; i < ticks; ++i) {
        client.fetch();
        QTest::qWait(40);
    }
    // The last ticks' answers need time to pass the proxy before the second reading.
    QTest::qWait(200);
    return {double(proxy.roundTrips() - trips) / ticks,
            double(proxy.bytesToServer() + proxy.bytesToClient() - bytes) / ticks};
}

// Bytes per tick while the panel walks (one message shown per tick).
double walkingBytesPerMessage(Bench &bench)
{
    // Counts both directions, commands as well as answers, to set beside the curl figure taken the
    // same way.
    Proxy proxy(bench.dovecot->imapPort());
    RecordingLink link;
    Panel panel(bench.settings(bench.imapStore(proxy.port())), link);
    panel.loadMs();
    QTest::qWait(200);
    const long long bytes = proxy.bytesToServer() + proxy.bytesToClient();
    const qint32 before = panel.port->messageCounter();
    for (int i = 0; i < 100; ++i) {
        QTest::qWait(10);
        panel.tickMs();
    }
    // The traffic is divided by the messages shown and not by the ticks, since a tick may find
    // nothing ready. If none was shown the result is 0, which naiveClient prints as "-".
    const int shown = panel.port->messageCounter() - before;
    return shown > 0 ? double(proxy.bytesToServer() + proxy.bytesToClient() - bytes) / shown : 0;
}

// The naive client: one curl process per tick fetching the next message.
void naiveClient(Bench &bench, int size, double dovraskTickMs, double dovraskBytes)
{
    // A proxy of its own keeps curl's traffic apart from the panel's. Every process connects and
    // signs on anew, and that cost is part of what is compared.
    Proxy proxy(bench.dovecot->imapPort());
    std::vector<double> times;
    const long long bytes = proxy.bytesToServer() + proxy.bytesToClient();
    const int ticks = 20;
    for (int i = 1; i <= ticks; ++i) {
        // Started before the process exists, so the time includes launching curl as well as the
        // transfer.
        QElapsedTimer timer;
        timer.start();
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("--user"),
                    Dovecot::kUser + QLatin1Char(':') + Dovecot::kPassword,
                    QStringLiteral("imap://127.0.0.1:%1/INBOX;MAILINDEX=%2").arg(proxy.port()).arg(i)});
        curl.waitForFinished(30000);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const double curlBytes = double(proxy.bytesToServer() + proxy.bytesToClient() - bytes) / ticks;
    const Stats stats = statsOf(times);
    // A comparison without a limit, so the row is reported as met whatever the numbers are.
    report(QStringLiteral("7. naive curl per tick, %1 msgs: wall ms (p50) / bytes").arg(size),
           QStringLiteral("%1 / %2; Dovrask UI %3 ms / %4 bytes; ratio %5x time, %6x bytes")
               .arg(ms(stats.p50))
               .arg(qRound64(curlBytes))
               .arg(ms(dovraskTickMs))
               .arg(qRound64(dovraskBytes))
               .arg(dovraskTickMs > 0 ? qRound64(stats.p50 / dovraskTickMs) : 0)
               .arg(dovraskBytes > 0 ? QString::number(curlBytes / dovraskBytes, 'f', 1) : QStringLiteral("-")),
           QStringLiteral("side by side"), true);
}

enum class LatencyStore { Dovecot, ScriptedImap, LazyImap, SlowNoopImap, Maildir };

// The scripted server's NOOP in the slow row, and the commands delivered at once there.
constexpr int kSlowNoopMs = 3000;
constexpr int kSlowBurst = 3;

// `awayMs`: dovecot's answers come that much later, through a proxy;
// `present`: messages in dovecot's folder before the start, passed over.
void measureLatency(Bench &bench, LatencyStore kind, int pollMs = 500, int deliveries = 50, int awayMs = 0,
                    int present = 0)
{
    // A fresh, empty inbox so that the walk has caught up.
    ServerRoot root;
    Dovecot dovecot(root);
    ScriptedServer scripted;
    const bool scriptedStore = kind == LatencyStore::ScriptedImap || kind == LatencyStore::LazyImap
                               || kind == LatencyStore::SlowNoopImap;
    const int burst = kind == LatencyStore::SlowNoopImap ? kSlowBurst : 1;
    if ((kind == LatencyStore::Dovecot && !dovecot.start()) || (scriptedStore && !scripted.start())) {
        report(QStringLiteral("5. latency"), QStringLiteral("the IMAP server did not start"), QString(), false);
        return;
    }
    const QString inbox = kind == LatencyStore::Dovecot ? dovecot.maildir() : root.filePath(QStringLiteral("Maildir"));
    if (present > 0)
        Generator(inbox, "nobody").fillTo(present);
    Pty pty;
    switching::SerialPortLink link(pty.slavePath());
    QString store = QStringLiteral("maildir://") + inbox, name = QStringLiteral("Maildir");
    std::unique_ptr<Proxy> proxy;
    if (kind == LatencyStore::Dovecot && awayMs > 0) {
        proxy = std::make_unique<Proxy>(dovecot.imapPort());
        proxy->setDelayMs(awayMs);
    }
    if (kind == LatencyStore::Dovecot) {
        store = bench.imapStore(proxy ? proxy->port() : dovecot.imapPort());
        name = awayMs > 0 ? QStringLiteral("IMAP (dovecot %1 ms away)").arg(awayMs) : QStringLiteral("IMAP (dovecot)");
        if (present > 0)
            name = QStringLiteral("IMAP (dovecot, %1 messages)").arg(present);
    } else if (kind == LatencyStore::SlowNoopImap) {
        store = QStringLiteral("imap://%1@127.0.0.1:%2").arg(ScriptedServer::kUser).arg(scripted.imapPort());
        name = QStringLiteral("IMAP (NOOP answered after %1 ms, %2 commands at once)").arg(kSlowNoopMs).arg(kSlowBurst);
    } else if (scriptedStore) {
        store = QStringLiteral("imap://%1@127.0.0.1:%2").arg(ScriptedServer::kUser).arg(scripted.imapPort());
        name = kind == LatencyStore::LazyImap ? QStringLiteral("IMAP (IDLE that tells only at DONE or NOOP)")
                                              : QStringLiteral("IMAP (a server that reports at once)");
        scripted.offer(QStringLiteral("IDLE"), true);
        if (kind == LatencyStore::LazyImap)
            scripted.setImapMode(QStringLiteral("lazy-idle"));
    }
    mail::MailSettings settings = bench.settings(store);
    settings.caFile = root.certificate();
    if (scriptedStore)
        settings.passwordCommand = QStringLiteral("echo '%1'").arg(ScriptedServer::kPassword);
    if (kind == LatencyStore::SlowNoopImap)
        settings.timeoutMs = kSlowNoopMs + 5000;
    Panel panel(settings, link, pollMs, present > 0 ? mail::StartAt::New : mail::StartAt::First);
    panel.port->load();
    // Steady state: the refreshes are timed on the grid of the ticks.
    pty.read(1, 2 * pollMs + 50);
    if (present > 0)
        QTest::qWait(2 * pollMs);
    if (kind == LatencyStore::SlowNoopImap)
        scripted.setImapMode(QStringLiteral("slow-noop"),
                             {QStringLiteral("delay=%1").arg(kSlowNoopMs), QStringLiteral("times=0")});
    std::vector<double> latencies;
    int sent = 0;
    for (int i = 0; i < deliveries; i += burst) {
        QTest::qWait(int(QRandomGenerator::global()->bounded(burst > 1 ? kSlowNoopMs : pollMs)));
        QElapsedTimer timer;
        timer.start();
        for (int j = 0; j < burst; ++j, ++sent) {
            const QString command = sent % 2 ? QStringLiteral("device1 off") : QStringLiteral("device1 on");
            const QByteArray message = QStringLiteral("From: %1\r\nTo: panel@example.org\r\nSubject: %2\r\n\r\nx\r\n")
                                           .arg(kOperator, command)
                                           .toUtf8();
            if (scriptedStore)
                scripted.addMessage(message);
            else
                deliverToMaildir(inbox, message, kind == LatencyStore::Dovecot ? "nobody" : nullptr);
        }
        for (int j = 0; j < burst; ++j) {
            if (pty.read(1, 2 * pollMs + 10000 + 3 * kSlowNoopMs).isEmpty())
                break;
            latencies.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        if (int(latencies.size()) < sent)
            break;
    }
    const Stats stats = statsOf(latencies);
    // A command delivered between two ticks is carried out at the next
    // one: further away, once its refresh and read are done, behind a slow
    // NOOP once the NOOP has answered, each of a burst a tick after the other.
    double medianGoal = pollMs >= 5000 ? pollMs / 2.0 + 300 : pollMs / 2.0 + 50 + 4 * awayMs;
    double worstGoal = pollMs >= 5000 ? pollMs + 300 : pollMs + 100 + 4 * awayMs;
    if (kind == LatencyStore::SlowNoopImap) {
        medianGoal = kSlowNoopMs / 2.0 + kSlowBurst * pollMs;
        worstGoal = kSlowNoopMs + (kSlowBurst + 1) * pollMs;
    }
    report(QStringLiteral("5. delivered -> code on the pty, %1, tick %2 ms, %3 deliveries (p50/p90/p99 ms)")
               .arg(name)
               .arg(pollMs)
               .arg(latencies.size()),
           QStringLiteral("%1 / %2 / %3").arg(ms(stats.p50), ms(stats.p90), ms(stats.p99)),
           QStringLiteral("p50 <= %1 ms, p99 <= %2 ms").arg(medianGoal).arg(worstGoal),
           int(latencies.size()) == deliveries && stats.p50 <= medianGoal && stats.p99 <= worstGoal);
}

void measureLatencies(Bench &bench)
{
    for (const LatencyStore kind :
         {LatencyStore::Dovecot, LatencyStore::ScriptedImap, LatencyStore::LazyImap, LatencyStore::Maildir})
        measureLatency(bench, kind);
    // A server 50 ms away: the refresh and the read after it take more than a tenth of the tick.
    measureLatency(bench, LatencyStore::Dovecot, 500, 50, 50);
    measureLatency(bench, LatencyStore::SlowNoopImap, 500, 8 * kSlowBurst);
    // A large folder: dovecot's NOOP that finds new mail takes longer.
    measureLatency(bench, LatencyStore::Dovecot, 500, 30, 0, 10000);
    measureLatency(bench, LatencyStore::Dovecot, 1000, 20, 0, 10000);
    // The default tick, fewer deliveries: each costs up to 5 s.
    measureLatency(bench, LatencyStore::Dovecot, 5000, 12);
}

void measureShowing()
{
    for (const bench::ShowFigures &f : bench::measureHugeShowing())
        report(QStringLiteral("10. showing %1: tick ms / click -> code during it / after it p50 / max ms / "
                              "characters shown")
                   .arg(f.what),
               QStringLiteral("%1 / %2 / %3 / %4 / %5%6")
                   .arg(ms(f.showMs), ms(f.clickDuringMs), ms(f.clickP50Ms), ms(f.clickMaxMs))
                   .arg(f.shownChars)
                   .arg(f.cutSaid ? QStringLiteral(", cut") : QString()),
               QStringLiteral("each < 100 ms"), f.showMs < 100 && f.clickDuringMs < 100 && f.clickMaxMs < 100);
}

void measureSettings()
{
    for (const bench::SettingsFigures &f : bench::measureSettingsFiles())
        report(QStringLiteral("11. settings file, %1: read ms / problems told").arg(f.what),
               QStringLiteral("%1 / %2").arg(ms(f.readMs)).arg(f.problems), QStringLiteral("< 20 ms; <= 31"),
               f.readMs < 20 && f.problems <= 31);
}

void measureSigned()
{
    for (const bench::SignedFigures &f : bench::measureSignedMail())
        report(QStringLiteral("12. signed command: %1 (p50 / max ms)").arg(f.what),
               QStringLiteral("%1 / %2%3").arg(ms(f.p50Ms), ms(f.maxMs), f.good ? QString() : QStringLiteral(", NOT GOOD")),
               QStringLiteral("p50 < 100 ms"), f.good && f.p50Ms < 100);
}

void printTable()
{
    std::printf("\n%-86s | %-60s | %-20s | %s\n", "measure", "figure", "goal", "");
    std::printf("%s\n", QByteArray(180, '-').constData());
    for (const Row &row : g_rows)
        std::printf("%-86s | %-60s | %-20s | %s\n", qPrintable(row.what), qPrintable(row.figure), qPrintable(row.goal),
                    row.met ? "met" : "not met");
    std::printf("\nmachine: %ld cores online, %d usable by this process, %s\n", ::sysconf(_SC_NPROCESSORS_ONLN),
                QThread::idealThreadCount(), qPrintable(QSysInfo::prettyProductName()));
}

int runBenchmark(bool quick, bool latencyOnly, bool idleOnly, bool largeOnly, bool showOnly, bool signedOnly)
{
    QLoggingCategory::setFilterRules(QStringLiteral("dovrask.*=false"));
    if (signedOnly) { // no servers
        measureSigned();
        printTable();
        return 0;
    }
    if (showOnly) { // no servers
        measureShowing();
        measureSettings();
        printTable();
        return 0;
    }
    Bench bench;
    bench.dovecot = std::make_unique<Dovecot>(bench.root);
    bench.smtp = std::make_unique<SmtpServer>(bench.root, SmtpServer::Mode::Plain);
    if (!bench.root.isValid() || !bench.dovecot->start() || !bench.smtp->start()) {
        std::fprintf(stderr, "servers did not start (run as root)\n");
        return 1;
    }
    bench.maildir = bench.root.filePath(QStringLiteral("Maildir"));
    if (largeOnly) {
        measureLargeMessages(bench);
        printTable();
        return 0;
    }
    if (idleOnly) {
        Generator imapInbox(bench.dovecot->maildir(), "nobody");
        imapInbox.fillTo(100);
        const Traffic idle = idleTraffic(bench, 100);
        report(QStringLiteral("3. idle tick network, IMAP, 100 msgs (round trips / bytes)"),
               QStringLiteral("%1 / %2").arg(idle.roundTrips, 0, 'f', 2).arg(idle.bytes, 0, 'f', 0),
               QStringLiteral("1 / <= 64 (one NOOP)"), idle.roundTrips <= 1.01 && idle.bytes <= 64);
        printTable();
        return 0;
    }
    if (latencyOnly) {
        measureLatencies(bench);
        printTable();
        return 0;
    }
    measureShowing();
    measureSettings();
    measureSigned();
    measureLargeMessages(bench);
    Generator imapInbox(bench.dovecot->maildir(), "nobody");
    Generator maildirInbox(bench.maildir, nullptr);

    const QList<int> sizes = quick ? QList<int>{1000, 10000} : QList<int>{1000, 10000, 100000};
    long long rss10k[2] = {0, 0};
    for (const int size : sizes) {
        std::fprintf(stderr, "inbox of %d messages...\n", size);
        imapInbox.fillTo(size);
        maildirInbox.fillTo(size);
        {
            // dovecot indexes new mail at the first SELECT; keep that out of the figures.
            mail::MailClient warm(bench.settings(bench.imapStore(bench.dovecot->imapPort())));
            warm.signOn();
        }
        const double goalImap = 1000, goalMaildir = 300;
        measureStartup(bench, QStringLiteral("IMAP"), bench.imapStore(bench.dovecot->imapPort()), size, goalImap);
        measureStartup(bench, QStringLiteral("Maildir"), bench.maildirStore(), size, goalMaildir);
        measureTicks(bench, QStringLiteral("IMAP"), bench.imapStore(bench.dovecot->imapPort()), size);
        measureTicks(bench, QStringLiteral("Maildir"), bench.maildirStore(), size);
        const Traffic idle = idleTraffic(bench, size);
        report(QStringLiteral("3. idle tick network, IMAP, %1 msgs (round trips / bytes)").arg(size),
               QStringLiteral("%1 / %2").arg(idle.roundTrips, 0, 'f', 2).arg(idle.bytes, 0, 'f', 0),
               QStringLiteral("1 / <= 64 (one NOOP)"), idle.roundTrips <= 1.01 && idle.bytes <= 64);
        RecordingLink link;
        double tickP50 = 0;
        {
            Panel panel(bench.settings(bench.imapStore(bench.dovecot->imapPort())), link);
            panel.loadMs();
            int shown = 0;
            bool inOrder = true;
            tickP50 = statsOf(tick(panel, 100, 4, &shown, &inOrder)).p50;
        }
        naiveClient(bench, size, tickP50, walkingBytesPerMessage(bench));
        if (size == 10000 || size == 100000) {
            for (int store = 0; store < 2; ++store) {
                const QString url = store == 0 ? bench.imapStore(bench.dovecot->imapPort()) : bench.maildirStore();
                const long long rss = childPeakRssKb(bench, url, 1000);
                const QString name = store == 0 ? QStringLiteral("IMAP") : QStringLiteral("Maildir");
                if (size == 10000) {
                    rss10k[store] = rss;
                    report(QStringLiteral("4. peak RSS after 1,000 messages, %1, 10,000 msgs (MB)").arg(name),
                           QString::number(double(rss) / 1024, 'f', 1), QStringLiteral("< 80 MB"), rss < 80 * 1024);
                } else {
                    const double perTenThousand = double(rss - rss10k[store]) / 1024 / 9;
                    report(QStringLiteral("4. peak RSS after 1,000 messages, %1, 100,000 msgs (MB; MB per 10,000 more)")
                               .arg(name),
                           QStringLiteral("%1; %2")
                               .arg(double(rss) / 1024, 0, 'f', 1)
                               .arg(perTenThousand, 0, 'f', 2),
                           QStringLiteral("< 80 MB; < 1 MB"), rss < 80 * 1024 && perTenThousand < 1.0);
                }
            }
        }
    }
    measureSlowServer(bench, 200, imapInbox.count());
    measureSlowServer(bench, 2000, imapInbox.count());
    measureLatencies(bench);
    printTable();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 6 && QByteArray(argv[1]) == "--large") {
        QApplication app(argc, argv);
        return largeChild(app.arguments().mid(2));
    }
    if (argc >= 7 && QByteArray(argv[1]) == "--walk") {
        QApplication app(argc, argv);
        return walkChild(app.arguments().mid(2));
    }
    // Another platform (xcb on a display) may be asked for; the showing rows differ there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return runBenchmark(app.arguments().contains(QStringLiteral("--quick")),
                        app.arguments().contains(QStringLiteral("--latency")),
                        app.arguments().contains(QStringLiteral("--idle")),
                        app.arguments().contains(QStringLiteral("--large")),
                        app.arguments().contains(QStringLiteral("--show")),
                        app.arguments().contains(QStringLiteral("--signed")));
}
