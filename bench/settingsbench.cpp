#include "settingsbench.h"

#include "app/settings.h"
#include "app/settingsfile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

namespace bench {

namespace {

constexpr int kReads = 15;

QByteArray junkLines(int lines) { return QByteArray(99, 'x').append('\n').repeated(lines); }

} // namespace

std::vector<SettingsFigures> measureSettingsFiles()
{
    const QTemporaryDir dir;
    const std::vector<std::pair<QString, QByteArray>> files{
        {QStringLiteral("the example"), [] {
             QFile example(QStringLiteral(DOVRASK_SOURCE_DIR "/data/dovrask.conf.example"));
             return example.open(QIODevice::ReadOnly) ? example.readAll() : QByteArray();
         }()},
        {QStringLiteral("1,000 lines of junk (at the bounds)"),
         QByteArray("junk line\n").repeated(app::SettingsFile::kMaxLines)},
        {QStringLiteral("one key 1,000 times (at the bounds)"),
         QByteArray("[mail]\n").append(QByteArray("poll_ms=x\n").repeated(app::SettingsFile::kMaxLines - 1))},
        {QStringLiteral("10 MB of junk"), junkLines(100 * 1000)},
        {QStringLiteral("one key 100,000 times"),
         QByteArray("[mail]\n").append(QByteArray("poll_ms=500\n").repeated(100 * 1000))},
    };
    std::vector<SettingsFigures> figures;
    int number = 0;
    for (const auto &[what, text] : files) {
        SettingsFigures f;
        f.what = what;
        std::vector<double> times;
        for (int i = 0; i < kReads; ++i) {
            // A new path each time: QSettings keeps what it read of a path.
            const QString path = dir.filePath(QStringLiteral("%1.conf").arg(++number));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
                return figures;
            file.close();
            QList<app::SettingsProblem> problems;
            QElapsedTimer timer;
            timer.start();
            app::Settings::read(app::SettingsFile(path), &problems);
            times.push_back(double(timer.nsecsElapsed()) / 1e6);
            f.problems = int(problems.size());
        }
        std::sort(times.begin(), times.end());
        f.readMs = times[times.size() / 2];
        figures.push_back(f);
    }
    return figures;
}

} // namespace bench
