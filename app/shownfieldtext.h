#pragma once

// What a window field shows of a mail's text. A widget lays a line out
// whole, at a cost that grows with its length (a 1 MiB line held the
// window for a quarter to half a second, one of NUL bytes longer), so
// each line is cut at kShownLineLimit characters and the whole at a
// field's limit; each cut says so in the field, and a cut text is never
// a command. A message field full of lines at the limit shows in 10 ms
// (bench/, row 10).

#include <QString>

namespace app {

inline constexpr qsizetype kShownLineLimit = 2048;
// The message field: many lines, only those in view laid out.
inline constexpr qsizetype kShownTextLimit = 64 * 1024;

// "[... cut: N more characters]", what stands where text was cut.
QString cutMarker(qsizetype cutCharacters);

// The text as a field shows it: unchanged when no line is longer than
// kShownLineLimit and the whole no longer than `limit`.
QString shownFieldText(const QString &text, qsizetype limit);

} // namespace app
