#pragma once

// `dovrask --check`: the settings, the serial port, the mail store and the
// transport, one line each: ok, or the fault and what to do about it. A
// panel running on the same settings keeps its port: it is asked instead.

class QSettings;
class QTextStream;

namespace app {

class SettingsFile;

// 0 when every item is ok, 1 otherwise.
int runCheck(const SettingsFile &file, QTextStream &out);
// The file the store was made on, looked at again.
int runCheck(const QSettings &store, QTextStream &out);

} // namespace app
