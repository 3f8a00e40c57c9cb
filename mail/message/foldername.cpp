#include "mail/message/foldername.h"

#include <algorithm>
#include <numeric>

namespace mail {

namespace {

// The BASE64 alphabet of folder names: ',' where mail bodies have '/'.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabetValue(uchar c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

// The characters a name carries as themselves.
bool isPrintableAscii(char16_t u)
{
    return u >= 0x20 && u <= 0x7e;
}

// Levenshtein distance between a and b in one row of the table, which the
// caller keeps so that many offers do not allocate one each.
int editDistance(const QList<uint> &a, const QList<uint> &b, std::vector<int> &row)
{
    row.resize(size_t(b.size()) + 1);
    std::iota(row.begin(), row.end(), 0);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[size_t(j)];
            row[size_t(j)] = std::min({above + 1, row[size_t(j) - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

} // namespace

QString folderNameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("is empty");
    if (name.size() > kMaxFolderNameLength)
        return QStringLiteral("is longer than %1 characters").arg(kMaxFolderNameLength);
    if (name.startsWith(u'/'))
        return QStringLiteral("begins with /");
    if (name.endsWith(u'/'))
        return QStringLiteral("ends with /");
    for (const QStringView part : QStringView(name).split(u'/')) {
        if (part.isEmpty())
            return QStringLiteral("has an empty part between two /");
        // Both mean a place in a path, never a folder of their own.
        if (part == u"." || part == u"..")
            return QStringLiteral("has a part . or ..");
    }
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("holds a control character");
        // Half of a pair encodes to bytes fromModifiedUtf7 refuses: the
        // folder could never be found in a server's list.
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return QStringLiteral("holds half of a character");
    }
    return {};
}

bool isInbox(const QString &name)
{
    // The name is ASCII, and so is its case: "İNBOX" is another folder.
    constexpr char16_t inbox[] = u"inbox";
    if (name.size() != 5)
        return false;
    for (qsizetype i = 0; i < 5; ++i) {
        char16_t u = name[i].unicode();
        if (u >= u'A' && u <= u'Z')
            u += u'a' - u'A';
        if (u != inbox[i])
            return false;
    }
    return true;
}

QByteArray toModifiedUtf7(const QString &name)
{
    QByteArray out;
    out.reserve(name.size());
    bool inRun = false;
    quint32 bits = 0; // fewer than 6 left over between characters
    int bitCount = 0;
    const auto endRun = [&] {
        if (bitCount > 0)
            out += kAlphabet[(bits << (6 - bitCount)) & 0x3f];
        out += '-';
        inRun = false;
        bits = 0;
        bitCount = 0;
    };
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (isPrintableAscii(u)) {
            if (inRun)
                endRun();
            out += char(u);
            if (u == u'&')
                out += '-';
            continue;
        }
        if (!inRun) {
            out += '&';
            inRun = true;
        }
        bits = (bits << 16) | u;
        bitCount += 16;
        while (bitCount >= 6) {
            bitCount -= 6;
            out += kAlphabet[(bits >> bitCount) & 0x3f];
        }
        bits &= (1u << bitCount) - 1;
    }
    if (inRun)
        endRun();
    return out;
}

// Every refusal below is a way to write a name that toModifiedUtf7 never
// writes: what is read must encode back to the same bytes, or two spellings
// would name one folder and a name found would not be the one asked for.
std::optional<QString> fromModifiedUtf7(QByteArrayView bytes)
{
    if (bytes.size() > 4 * kMaxFolderNameLength)
        return std::nullopt;
    QString name;
    name.reserve(bytes.size());
    bool inRun = false;
    qsizetype runStart = -1;
    qsizetype lastRunEnd = -1; // just past the '-' of the last run of characters
    quint32 bits = 0;          // not yet a whole UTF-16 unit
    int bitCount = 0;
    char16_t highSurrogate = 0; // waiting for its other half
    for (qsizetype at = 0; at < bytes.size(); ++at) {
        const auto byte = uchar(bytes[at]);
        if (!inRun) {
            if (!isPrintableAscii(byte))
                return std::nullopt;
            if (byte == '&') {
                inRun = true;
                runStart = at;
                bits = 0;
                bitCount = 0;
            } else {
                name += QLatin1Char(char(byte));
            }
            continue;
        }
        if (byte == '-') {
            inRun = false;
            if (at == runStart + 1) {
                name += u'&';
                continue;
            }
            // Six bits or more would be a character begun and not finished;
            // fewer are the padding of the last one, and zero.
            if (bitCount >= 6)
                return std::nullopt;
            if (bits != 0)
                return std::nullopt;
            if (highSurrogate)
                return std::nullopt;
            // Two runs in a row would have been written as one.
            if (runStart == lastRunEnd)
                return std::nullopt;
            lastRunEnd = at + 1;
            continue;
        }
        const int value = alphabetValue(byte);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | quint32(value);
        bitCount += 6;
        if (bitCount < 16)
            continue;
        bitCount -= 16;
        const auto unit = char16_t(bits >> bitCount);
        bits &= (1u << bitCount) - 1;
        if (isPrintableAscii(unit))
            return std::nullopt;
        if (highSurrogate) {
            if (!QChar::isLowSurrogate(unit))
                return std::nullopt;
            name += QChar(highSurrogate);
            name += QChar(unit);
            highSurrogate = 0;
        } else if (QChar::isHighSurrogate(unit)) {
            highSurrogate = unit;
        } else if (QChar::isLowSurrogate(unit)) {
            return std::nullopt;
        } else {
            name += QChar(unit);
        }
    }
    if (inRun)
        return std::nullopt;
    return name;
}

int nameDistance(const QString &a, const QString &b)
{
    std::vector<int> row;
    return editDistance(a.toCaseFolded().toUcs4(), b.toCaseFolded().toUcs4(), row);
}

NearestNames::NearestNames(QString wanted, int count)
    : m_wanted(wanted.toCaseFolded().toUcs4()), m_count(std::max(count, 0))
{
}

void NearestNames::offer(const QString &name)
{
    if (name.size() > kMaxFolderNameLength)
        return;
    const int distance = editDistance(m_wanted, name.toCaseFolded().toUcs4(), m_row);
    if (m_kept.size() == size_t(m_count)) {
        // An equal distance offered later stays behind the one kept.
        if (m_count == 0 || distance >= m_kept.back().distance)
            return;
        m_kept.pop_back();
    }
    const auto at = std::upper_bound(m_kept.begin(), m_kept.end(), distance,
                                     [](int d, const Kept &kept) { return d < kept.distance; });
    m_kept.insert(at, Kept{distance, name});
}

QStringList NearestNames::names() const
{
    QStringList names;
    names.reserve(qsizetype(m_kept.size()));
    for (const Kept &kept : m_kept)
        names << kept.name;
    return names;
}

} // namespace mail
