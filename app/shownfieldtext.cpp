#include "app/shownfieldtext.h"

#include <algorithm>

namespace app {

namespace {

// At most `wanted` characters of text from `at`, no surrogate pair split.
qsizetype keptOf(const QString &text, qsizetype at, qsizetype wanted)
{
    if (wanted > 0 && at + wanted < text.size() && text.at(at + wanted - 1).isHighSurrogate())
        return wanted - 1;
    return wanted;
}

void appendCut(QString &shown, qsizetype cutCharacters)
{
    if (!shown.isEmpty() && !shown.endsWith(QLatin1Char('\n')))
        shown += QLatin1Char(' ');
    shown += cutMarker(cutCharacters);
}

} // namespace

QString cutMarker(qsizetype cutCharacters)
{
    return QStringLiteral("[... cut: %1 more characters]").arg(cutCharacters);
}

QString shownFieldText(const QString &text, qsizetype limit)
{
    // Built only from the first cut on; up to there the text is shown as it is.
    QString shown;
    bool cutting = false;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype newline = text.indexOf(QLatin1Char('\n'), at);
        const qsizetype lineEnd = newline < 0 ? text.size() : newline;
        const qsizetype used = cutting ? shown.size() : at;
        const bool lineCut = lineEnd - at > kShownLineLimit;
        qsizetype kept = lineCut ? keptOf(text, at, kShownLineLimit) : lineEnd - at;
        const bool wholeCut = used + kept > limit;
        if (wholeCut)
            kept = keptOf(text, at, std::max<qsizetype>(0, limit - used));
        if ((lineCut || wholeCut) && !cutting) {
            shown = text.left(at);
            shown.reserve(std::min(text.size(), limit) + 64);
            cutting = true;
        }
        if (cutting)
            shown += QStringView(text).mid(at, kept);
        if (wholeCut) {
            appendCut(shown, text.size() - at - kept);
            return shown;
        }
        if (lineCut)
            appendCut(shown, lineEnd - at - kept);
        if (newline < 0)
            break;
        if (cutting)
            shown += QLatin1Char('\n');
        at = newline + 1;
    }
    return cutting ? shown : text;
}

} // namespace app
