#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcApp)

namespace app {

// Text from outside as a log line shows it whole: a NUL would end the line
// there, other control bytes would move the cursor or fake a second line.
// Each is written as \xNN (\u{NNNN} beyond Latin-1).
QString escaped(QStringView text);

} // namespace app
