// Runs the floor programs of bench/mimefloor.cpp side by side, each in turn
// so that the machine's load falls on all alike, and prints for each the
// median RSS as its main begins and after one message, and the median
// time from its start to its end at main's start and after the message.

#include <QDir>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kRuns = 31;

struct Run {
    double ms = 0;
    long rssAtLoadKb = 0, rssAfterKb = 0;
};

Run runOnce(const std::string &program, bool exitAtMain)
{
    int out[2];
    if (::pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exitFlag = "--exit";
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    if (exitAtMain)
        argv.push_back(exitFlag.data());
    argv.push_back(nullptr);
    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    if (spawned == 0)
        ::waitpid(pid, &status, 0);
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    std::sscanf(text.c_str(), "%ld %ld", &run.rssAtLoadKb, &run.rssAfterKb);
    return run;
}

template <class T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? T() : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const QString dir = QDir(QString::fromLocal8Bit(argv[0])).filePath(QStringLiteral(".."));
    QStringList names{QStringLiteral("dovrask_floor_qt")};
    for (int i = 1; i < argc; ++i)
        names << QString::fromLocal8Bit(argv[i]);
    if (argc == 1)
        names << QStringLiteral("dovrask_floor_vmime") << QStringLiteral("dovrask_floor_gmime");
    struct Figures {
        std::vector<double> exitMs, wholeMs;
        std::vector<long> atLoad, after;
    };
    std::vector<Figures> figures(size_t(names.size()));
    std::vector<std::string> programs;
    for (const QString &name : names)
        programs.push_back(QDir::cleanPath(dir + QLatin1Char('/') + name).toStdString());
    for (int run = 0; run < kRuns; ++run) {
        for (size_t p = 0; p < programs.size(); ++p) {
            if (::access(programs[p].c_str(), X_OK) != 0)
                continue;
            figures[p].exitMs.push_back(runOnce(programs[p], true).ms);
            const Run whole = runOnce(programs[p], false);
            figures[p].wholeMs.push_back(whole.ms);
            figures[p].atLoad.push_back(whole.rssAtLoadKb);
            figures[p].after.push_back(whole.rssAfterKb);
        }
    }
    std::printf("| floor | RSS at main MB | RSS after one message MB | start to exit at main ms | whole run ms |\n"
                "|---|---|---|---|---|\n");
    for (size_t p = 0; p < programs.size(); ++p) {
        if (figures[p].atLoad.empty()) {
            std::printf("| %s | not built | | | |\n", qPrintable(names[int(p)]));
            continue;
        }
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f |\n", qPrintable(names[int(p)]),
                    double(median(figures[p].atLoad)) / 1024, double(median(figures[p].after)) / 1024,
                    median(figures[p].exitMs), median(figures[p].wholeMs));
    }
    return 0;
}
