// libFuzzer target: any bytes as a folder name from a server either are
// refused or decode to a name that encodes back to the very same bytes;
// the same bytes as UTF-16 encode to a name that decodes back to itself;
// and the input's lines, as a server's folder list, give NearestNames the
// names a plain sort of every distance gives.

#include "mail/message/foldername.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The whole table, not NearestNames' one row: a second way to the same answer.
int distance(const QString &a, const QString &b)
{
    const QList<uint> x = a.toCaseFolded().toUcs4(), y = b.toCaseFolded().toUcs4();
    std::vector<std::vector<int>> table(size_t(x.size()) + 1, std::vector<int>(size_t(y.size()) + 1));
    for (size_t i = 0; i <= size_t(x.size()); ++i)
        table[i][0] = int(i);
    for (size_t j = 0; j <= size_t(y.size()); ++j)
        table[0][j] = int(j);
    for (size_t i = 1; i <= size_t(x.size()); ++i)
        for (size_t j = 1; j <= size_t(y.size()); ++j)
            table[i][j] = std::min({table[i - 1][j] + 1, table[i][j - 1] + 1,
                                    table[i - 1][j - 1] + (x[qsizetype(i) - 1] == y[qsizetype(j) - 1] ? 0 : 1)});
    return table.back().back();
}

void checkWhole(QByteArrayView bytes)
{
    if (const std::optional<QString> name = mail::fromModifiedUtf7(bytes)) {
        if (mail::toModifiedUtf7(*name) != bytes)
            __builtin_trap();
        (void)mail::folderNameProblem(*name);
        (void)mail::isInbox(*name);
    }
}

void checkTyped(const uint8_t *data, size_t size)
{
    QString typed(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(typed.data(), data, size / 2 * 2);
    (void)mail::folderNameProblem(typed);
    if (!typed.isValidUtf16())
        return;
    const QByteArray encoded = mail::toModifiedUtf7(typed);
    if (encoded.size() > 4 * mail::kMaxFolderNameLength)
        return;
    const std::optional<QString> back = mail::fromModifiedUtf7(encoded);
    if (!back || *back != typed)
        __builtin_trap();
}

// The first line is the name wanted, the others are offered, each that decodes.
void checkNearest(QByteArrayView bytes)
{
    const int count = int(bytes.size() % 7) - 1;
    QString wanted;
    std::vector<QString> offered;
    bool first = true;
    for (qsizetype start = 0; start <= bytes.size();) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        const QByteArrayView line = bytes.sliced(start, end - start);
        start = end + 1;
        const std::optional<QString> name = mail::fromModifiedUtf7(line);
        if (first)
            wanted = name.value_or(QString::fromLatin1(line));
        else if (name)
            offered.push_back(*name);
        first = false;
    }
    mail::NearestNames nearest(wanted, count);
    std::vector<std::pair<int, QString>> expected;
    for (const QString &name : offered) {
        nearest.offer(name);
        if (name.size() <= mail::kMaxFolderNameLength)
            expected.emplace_back(distance(wanted, name), name);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    expected.resize(std::min(expected.size(), size_t(std::max(count, 0))));
    const QStringList names = nearest.names();
    if (size_t(names.size()) != expected.size())
        __builtin_trap();
    for (size_t i = 0; i < expected.size(); ++i)
        if (names[qsizetype(i)] != expected[i].second)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkWhole(bytes);
    checkTyped(data, size);
    checkNearest(bytes);
    return 0;
}
