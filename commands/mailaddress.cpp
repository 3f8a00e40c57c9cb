/*
 * Checks an address by cutting it at an "@" and testing both halves against their own character
 * and length rules.
 */
#include "commands/mailaddress.h"

#include <QStringList>

namespace commands {

namespace {

// RFC 5322 atext, the characters of a dot-atom besides '.'.
bool isAtomChar(QChar c)
{
    if (c.unicode() >= 0x80)
        return c.isLetterOrNumber(); // internationalised addresses (RFC 6531)
    return c.isLetterOrNumber() || QStringLiteral("!#$%&'*+-/=?^_`{|}~").contains(c);
}

bool isDotAtom(const QString &text)
{
    // The length limit covers the whole local part, dots included.
    if (text.isEmpty() || text.size() > 64)
        return false;
    for (const QString &atom : text.split(QLatin1Char('.'))) {
        // An empty piece means a leading, trailing or doubled dot: "a..b" splits into "a", "" and
        // "b".
        if (atom.isEmpty())
            return false;
        for (const QChar c : atom)
            if (!isAtomChar(c))
                return false;
    }
    return true;
}

bool isDomain(const QString &text)
{
    if (text.isEmpty() || text.size() > 253)
        return false;
    const QStringList labels = text.split(QLatin1Char('.'));
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-'))
            || label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label)
            if (!c.isLetterOrNumber() && c != QLatin1Char('-'))
                return false;
    }
    return true;
}

} // namespace

bool isMailAddress(const QString &text)
{
    // Cutting at the last "@" leaves any earlier one in the local part, where isAtomChar() refuses
    // it; "at > 0" demands a non-empty local part.
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    return at > 0 && isDotAtom(text.left(at)) && isDomain(text.mid(at + 1));
}

} // namespace commands
