/*
 * Turns the text of one Authentication-Results header into a yes or no with a reason. The text
 * loses its comments and is split at semicolons; the first part must name the expected server, or
 * the rest is not examined. The other parts are then tried in order until a passing result meets
 * the domain test. Results met on the way are gathered so that a refusal can list them.
 */
#include "commands/authenticationresults.h"

#include <QStringList>

namespace commands {

namespace {

// Drops (nested) comments, keeping quoted strings whole.
QString withoutComments(const QString &value)
{
    QString out;
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // A backslash pair is taken whole, so an escaped quote or parenthesis neither ends a
        // string nor changes the depth; inside a comment the pair is dropped.
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            if (depth == 0)
                out += value.mid(i, 2);
            ++i;
        } else if (quoted) {
            out += c;
            quoted = c != QLatin1Char('"');
        } else if (c == QLatin1Char('(')) {
            ++depth;
        } else if (c == QLatin1Char(')') && depth > 0) {
            --depth;
        } else if (depth == 0) {
            // A closing parenthesis with no comment open also lands here and is kept.
            out += c;
            quoted = c == QLatin1Char('"');
        }
    }
    return out;
}

// Text without an "@" is taken as a domain itself, so "example.org" and "@Example.org" both give
// "example.org".
QString domainOf(const QString &address)
{
    QString value = address.trimmed();
    if (value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')) && value.size() >= 2)
        value = value.mid(1, value.size() - 2);
    const qsizetype at = value.lastIndexOf(QLatin1Char('@'));
    return (at >= 0 ? value.mid(at + 1) : value).toLower();
}

// Relaxed alignment: the same domain, or one a subdomain of the other.
bool aligned(const QString &domain, const QString &fromDomain)
{
    // Two empty domains would otherwise compare equal and count as aligned.
    if (domain.isEmpty() || fromDomain.isEmpty())
        return false;
    // The added dot keeps "badexample.org" from matching "example.org".
    return domain == fromDomain || fromDomain.endsWith(QLatin1Char('.') + domain)
           || domain.endsWith(QLatin1Char('.') + fromDomain);
}

} // namespace

AuthenticationVerdict checkAuthenticationResults(const QString &topmostHeader, const QString &trustedAuthservId,
                                                 const QString &fromAddress)
{
    if (topmostHeader.trimmed().isEmpty())
        return {false, QStringLiteral("no Authentication-Results header")};
    const QStringList parts = withoutComments(topmostHeader).split(QLatin1Char(';'));
    // split() yields at least one part, so first() is valid; only its first word counts, which
    // leaves out a version number after the server's name.
    const QString authservId = parts.first().simplified().section(QLatin1Char(' '), 0, 0);
    if (authservId.compare(trustedAuthservId, Qt::CaseInsensitive) != 0)
        return {false, QStringLiteral("the topmost Authentication-Results header is from \"%1\", not \"%2\"")
                           .arg(authservId.left(80), trustedAuthservId)};
    const QString fromDomain = domainOf(fromAddress);
    QStringList seen;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QStringList tokens = parts[i].simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (tokens.isEmpty())
            continue;
        // A version after the method is cut off: "dkim/1=pass" gives "dkim" here and "pass" below.
        const QString method = tokens.first().section(QLatin1Char('='), 0, 0).section(QLatin1Char('/'), 0, 0).toLower();
        const QString result = tokens.first().section(QLatin1Char('='), 1).toLower();
        seen << method + QLatin1Char('=') + result;
        if (result != QLatin1String("pass"))
            continue;
        // Keeps the first relevant property until an aligned one replaces it: with From at
        // example.org, header.d=mail.net gives way to a later header.i=@example.org.
        QString property;
        for (const QString &token : tokens.mid(1)) {
            const QString name = token.section(QLatin1Char('='), 0, 0).toLower();
            const QString value = token.section(QLatin1Char('='), 1);
            if ((method == QLatin1String("dmarc") && name == QLatin1String("header.from"))
                || (method == QLatin1String("dkim") && (name == QLatin1String("header.d") || name == QLatin1String("header.i")))
                || (method == QLatin1String("spf") && name == QLatin1String("smtp.mailfrom")))
                if (property.isEmpty() || aligned(domainOf(value), fromDomain))
                    property = value;
        }
        // A dmarc pass may come without header.from; dkim and spf need their property, since an
        // empty domain aligns with nothing.
        const bool passes = method == QLatin1String("dmarc")
                                ? property.isEmpty() || aligned(domainOf(property), fromDomain)
                                : (method == QLatin1String("dkim") || method == QLatin1String("spf"))
                                      && aligned(domainOf(property), fromDomain);
        if (passes)
            return {true, QStringLiteral("%1=pass").arg(method)};
    }
    return {false, QStringLiteral("no dmarc=pass, nor dkim=pass or spf=pass aligned with %1 (%2)")
                       .arg(fromDomain.isEmpty() ? QStringLiteral("an empty From") : fromDomain,
                            seen.isEmpty() ? QStringLiteral("no results") : seen.join(QStringLiteral(", ")))};
}

} // namespace commands
