#pragma once

// What reading a settings file costs at start, whatever it holds: files at
// the reader's bounds and far beyond them.

#include <QString>

#include <vector>

namespace bench {

struct SettingsFigures {
    QString what;       // the file read
    double readMs = 0;  // median of the reads, Settings::read on the file
    int problems = 0;   // what the read told
};

std::vector<SettingsFigures> measureSettingsFiles();

} // namespace bench
