// What the panel costs beside programs of our own that load the same
// libraries and do no more (dovrask_floor): its memory offscreen and under
// X, its wake-ups per tick, its CPU per idle hour, its start-up to the
// window shown. Each figure is the median of a few runs of the installed
// way of running it: a child process on settings of its own, its serial
// port a pseudo-terminal, a session bus of the benchmark's own.
//
//     dovrask_leanbench [--panel PROGRAM] [--runs N] [--quick] [--idle]
//
// --panel measures another build of the panel (the floors stay); --idle
// runs only the rows of the idle ticks.

#include "util/privatebus.h"
#include "util/pty.h"
#include "util/servers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <signal.h>
#include <unistd.h>

#ifdef DOVRASK_BENCH_XCB
#include <xcb/xcb.h>
#endif

using namespace testutil;

namespace {

QString g_panel = QStringLiteral(DOVRASK_PROGRAM);
const QString kFloor = QStringLiteral(DOVRASK_FLOOR);
int g_runs = 5;

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A field of every thread of a process, by thread: voluntary_ctxt_switches
// from status, or the CPU time (ns) that schedstat starts with.
QMap<QString, double> byThread(qint64 pid, bool cpu)
{
    QMap<QString, double> values;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + QLatin1Char('/') + task + (cpu ? QStringLiteral("/schedstat") : QStringLiteral("/status")));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = file.readAll();
        if (cpu) {
            values.insert(task, text.split(' ').value(0).toDouble());
            continue;
        }
        for (const QByteArray &line : text.split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                values.insert(task, line.mid(24).trimmed().toDouble());
    }
    return values;
}

// What the threads there at the end added since `before` (a thread that
// ended meanwhile, such as an idle pool thread, takes its count along).
double grownSince(const QMap<QString, double> &before, const QMap<QString, double> &after)
{
    double total = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        total += it.value() - before.value(it.key(), 0);
    return total;
}

double rssMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return -1;
}

// What one child is run in: its own settings, home directories and bus.
struct Place {
    QTemporaryDir dir;
    Pty pty;
    PrivateBus bus;
    QString display; // ":N" of the benchmark's Xvfb, empty offscreen

    QProcessEnvironment environment(bool underX) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            const QString path = dir.filePath(QString::fromLatin1(name));
            QDir().mkpath(path);
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            environment.insert(QString::fromLatin1(name), path);
        }
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), underX ? QStringLiteral("xcb") : QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (underX)
            environment.insert(QStringLiteral("DISPLAY"), display);
        return environment;
    }
};

struct Program {
    QString name;
    QString path;
    QStringList arguments;
};

struct Figures {
    double rssMb = -1, wakeUpsPerTick = -1, cpuSecondsPerHour = -1;
};

// Runs it, lets it settle (the panel's start-up pause is a second), then
// takes its size and, over `windowMs`, its wake-ups and CPU.
Figures runOnce(const Place &place, const Program &program, bool underX, int tickMs, int windowMs)
{
    QProcess child;
    child.setProcessEnvironment(place.environment(underX));
    child.setStandardOutputFile(QProcess::nullDevice());
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(program.path, program.arguments);
    Figures figures;
    if (!child.waitForStarted(5000))
        return figures;
    const qint64 pid = child.processId();
    QThread::msleep(3000);
    figures.rssMb = rssMb(pid);
    if (windowMs > 0) {
        const QMap<QString, double> wakeUps = byThread(pid, false), cpu = byThread(pid, true);
        QElapsedTimer window;
        window.start();
        QThread::msleep(windowMs);
        const double ms = double(window.elapsed());
        figures.wakeUpsPerTick = grownSince(wakeUps, byThread(pid, false)) / (ms / tickMs);
        figures.cpuSecondsPerHour = grownSince(cpu, byThread(pid, true)) / 1e9 * (3600e3 / ms);
    }
    child.terminate();
    if (!child.waitForFinished(5000))
        child.kill();
    child.waitForFinished(2000);
    return figures;
}

Figures median(const Place &place, const Program &program, bool underX, int tickMs, int windowMs, int runs)
{
    std::vector<double> rss, wakeUps, cpu;
    for (int i = 0; i < runs; ++i) {
        const Figures one = runOnce(place, program, underX, tickMs, windowMs);
        rss.push_back(one.rssMb);
        wakeUps.push_back(one.wakeUpsPerTick);
        cpu.push_back(one.cpuSecondsPerHour);
    }
    return {median(rss), median(wakeUps), median(cpu)};
}

#ifdef DOVRASK_BENCH_XCB
// From the start of the process to its first window mapped on the display.
double msToWindowShown(const Place &place, const Program &program)
{
    xcb_connection_t *connection = xcb_connect(qPrintable(place.display), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return -1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    QProcess child;
    child.setProcessEnvironment(place.environment(true));
    child.setStandardOutputFile(QProcess::nullDevice());
    child.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    child.start(program.path, program.arguments);
    double shown = -1;
    while (clock.elapsed() < 10000 && shown < 0) {
        xcb_generic_event_t *event = xcb_poll_for_event(connection);
        if (!event) {
            QThread::usleep(200);
            continue;
        }
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY)
            shown = double(clock.nsecsElapsed()) / 1e6;
        free(event);
    }
    xcb_disconnect(connection);
    child.terminate();
    if (!child.waitForFinished(5000))
        child.kill();
    child.waitForFinished(2000);
    return shown;
}
#endif

QString settingsFile(const Place &place, const QString &name, const QString &store, int tickMs, const QString &caFile,
                     const QString &passwordCommand = {})
{
    const QString path = place.dir.filePath(name + QStringLiteral(".conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    QString text = QStringLiteral("[serial]\nport=%1\n[mail]\nstore=%2\npoll_ms=%3\ntransport=sendmail:///bin/true\n")
                       .arg(place.pty.slavePath(), store)
                       .arg(tickMs);
    if (!caFile.isEmpty())
        text += QStringLiteral("ca_file=%1\n").arg(caFile);
    if (!passwordCommand.isEmpty())
        text += QStringLiteral("password_command=%1\n").arg(passwordCommand);
    file.write(text.toUtf8());
    return path;
}

void row(const QString &what, const QString &figure, const QString &floor)
{
    std::printf("| %s | %s | %s |\n", qPrintable(what), qPrintable(figure), qPrintable(floor));
    std::fflush(stdout);
}

QString mb(double value)
{
    return QString::number(value, 'f', 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--panel")); at >= 0 && at + 1 < arguments.size())
        g_panel = arguments.at(at + 1);
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--runs")); at >= 0 && at + 1 < arguments.size())
        g_runs = std::max(1, arguments.at(at + 1).toInt());
    const bool quick = arguments.contains(QStringLiteral("--quick"));
    const bool idleOnly = arguments.contains(QStringLiteral("--idle"));

    Place place;
    ServerRoot root;
    Dovecot dovecot(root);
    if (!place.dir.isValid() || !place.pty.isValid() || !place.bus.start() || !root.isValid() || !dovecot.start()) {
        std::fprintf(stderr, "cannot set up: a pseudo-terminal, dbus-daemon and dovecot are needed (run as root)\n");
        return 1;
    }
    QDir().mkpath(place.dir.filePath(QStringLiteral("Maildir/cur")));
    QDir().mkpath(place.dir.filePath(QStringLiteral("Maildir/new")));
    QDir().mkpath(place.dir.filePath(QStringLiteral("Maildir/tmp")));
    const QString maildir = QStringLiteral("maildir://") + place.dir.filePath(QStringLiteral("Maildir"));
    const QString imaps = QStringLiteral("imaps://%1@127.0.0.1:%2").arg(Dovecot::kUser).arg(dovecot.imapsPort());
    const QString password = QStringLiteral("echo '%1'").arg(Dovecot::kPassword);

    // Xvfb for the rows under X, on a display of its own.
    QProcess xvfb;
    const QString xvfbPath = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (!xvfbPath.isEmpty()) {
        for (int n = 90; n < 120 && place.display.isEmpty(); ++n) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            xvfb.start(xvfbPath, {QStringLiteral(":%1").arg(n), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            for (int i = 0; i < 100 && !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); ++i)
                QThread::msleep(50);
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                place.display = QStringLiteral(":%1").arg(n);
        }
    }

    const QString serial = place.pty.slavePath();
    const QStringList floorLibraries{QStringLiteral("--controls"), QStringLiteral("--serial"), serial,
                                     QStringLiteral("--mime"), QStringLiteral("--bus")};
    const Program bare{QStringLiteral("floor: a bare Qt window"), kFloor, {}};
    const Program floor{QStringLiteral("floor: window, controls, serial port, MIME library, session bus"), kFloor,
                        floorLibraries};
    const Program floorTls{QStringLiteral("floor: the same and one TLS socket"), kFloor,
                           floorLibraries + QStringList{QStringLiteral("--tls"), QString::number(dovecot.imapsPort()),
                                                        QStringLiteral("--ca"), root.certificate()}};
    const auto panel = [&](const QString &name, const QString &store, int tickMs, const QString &caFile = {},
                           const QString &passwordCommand = {}) {
        return Program{QStringLiteral("panel, ") + name, g_panel,
                       {QStringLiteral("--config"), settingsFile(place, QString::number(qHash(name + QString::number(tickMs))),
                                                                 store, tickMs, caFile, passwordCommand)}};
    };
    const Program panelMaildir = panel(QStringLiteral("Maildir"), maildir, 5000);
    const Program panelMaildirCa = panel(QStringLiteral("Maildir, mail/ca_file set"), maildir, 5000, root.certificate());
    const Program panelImaps = panel(QStringLiteral("IMAPS (dovecot)"), imaps, 5000, root.certificate(), password);

    std::printf("panel %s, %d runs each, median\n\n| measure | figure | floor |\n|---|---|---|\n", qPrintable(g_panel),
                g_runs);
    for (const bool underX : {false, true}) {
        if (idleOnly)
            break;
        if (underX && place.display.isEmpty()) {
            row(QStringLiteral("RSS under X"), QStringLiteral("not measured: no Xvfb"), QString());
            continue;
        }
        const QString where = underX ? QStringLiteral("under X (Xvfb)") : QStringLiteral("offscreen");
        const double bareMb = median(place, bare, underX, 0, 0, g_runs).rssMb;
        const double floorMb = median(place, floor, underX, 0, 0, g_runs).rssMb;
        const double floorTlsMb = median(place, floorTls, underX, 0, 0, g_runs).rssMb;
        row(QStringLiteral("RSS %1, floors (MB): bare window / its libraries / and a TLS connection").arg(where),
            QStringLiteral("%1 / %2 / %3").arg(mb(bareMb), mb(floorMb), mb(floorTlsMb)), QString());
        for (const Program *program : {&panelMaildir, &panelMaildirCa, &panelImaps}) {
            const double floorOf = program == &panelImaps ? floorTlsMb : floorMb;
            const double panelMb = median(place, *program, underX, 0, 0, g_runs).rssMb;
            row(QStringLiteral("RSS %1, %2 (MB)").arg(where, program->name), mb(panelMb),
                QStringLiteral("%1 (x%2)").arg(mb(floorOf)).arg(panelMb / floorOf, 0, 'f', 3));
        }
    }

    // Forty ticks at 500 ms, six at 5 s.
    for (const int tickMs : {500, 5000}) {
        const int windowMs = tickMs == 500 ? 20000 : 30000;
        const int runs = quick || tickMs == 5000 ? 1 : 3;
        const Program client{QStringLiteral("floor client"), kFloor,
                             floorLibraries + QStringList{QStringLiteral("--tick"), QString::number(tickMs),
                                                          QStringLiteral("--worker")}};
        const Figures floorFigures = median(place, client, false, tickMs, windowMs, runs);
        const QString floorText = QStringLiteral("%1 / %2 (a tick and one refresh)")
                                      .arg(floorFigures.wakeUpsPerTick, 0, 'f', 2)
                                      .arg(floorFigures.cpuSecondsPerHour, 0, 'f', 2);
        for (const auto &[name, store, caFile, passwordCommand] :
             {std::tuple{QStringLiteral("Maildir"), maildir, QString(), QString()},
              std::tuple{QStringLiteral("IMAPS (dovecot)"), imaps, root.certificate(), password}}) {
            const Figures figures = median(place, panel(name, store, tickMs, caFile, passwordCommand), false, tickMs,
                                           windowMs, runs);
            row(QStringLiteral("idle, tick %1 ms, %2: wake-ups per tick / CPU s per hour").arg(tickMs).arg(name),
                QStringLiteral("%1 / %2").arg(figures.wakeUpsPerTick, 0, 'f', 2).arg(figures.cpuSecondsPerHour, 0, 'f', 2),
                floorText);
        }
    }

#ifdef DOVRASK_BENCH_XCB
    if (!place.display.isEmpty() && !idleOnly) {
        std::vector<double> floorMs;
        for (int i = 0; i < g_runs; ++i)
            floorMs.push_back(msToWindowShown(place, floor));
        for (const Program *program : {&panelMaildir, &panelMaildirCa}) {
            std::vector<double> shown;
            for (int i = 0; i < g_runs; ++i)
                shown.push_back(msToWindowShown(place, *program));
            row(QStringLiteral("start-up to window shown under X, %1 (ms)").arg(program->name),
                QString::number(median(shown), 'f', 1), QString::number(median(floorMs), 'f', 1));
        }
    }
#endif
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    }
    return 0;
}
