#include "mail/local/maildirfolder.h"

#include "mail/local/privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>

#include <ctime>

#include <dirent.h>
#include <sys/stat.h>

namespace mail {

namespace {

// Delivery agents write "seconds.M<microseconds>P<pid>..." without padding
// the numbers: compare runs of digits by value, the rest byte by byte.
bool arrivedBefore(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t endA = i, endB = j;
            while (endA < a.size() && a[endA] == '0')
                ++endA;
            while (endB < b.size() && b[endB] == '0')
                ++endB;
            const size_t startA = endA, startB = endB;
            while (endA < a.size() && isDigit(a[endA]))
                ++endA;
            while (endB < b.size() && isDigit(b[endB]))
                ++endB;
            const std::string_view numberA = a.substr(startA, endA - startA);
            const std::string_view numberB = b.substr(startB, endB - startB);
            if (numberA.size() != numberB.size())
                return numberA.size() < numberB.size();
            if (numberA != numberB)
                return numberA < numberB;
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

} // namespace

bool MaildirFolder::ensureLayout(QString *error)
{
    QString problem;
    // Private, as a delivery agent makes it: it holds the user's mail.
    if (!QFileInfo(m_root).isDir() && !makePrivateDirectory(m_root, &problem)) {
        if (error)
            *error = problem;
        return false;
    }
    for (const char *sub : {"cur", "new", "tmp"}) {
        const QString path = m_root + QLatin1Char('/') + QLatin1String(sub);
        if (!QFileInfo(path).isDir() && !makePrivateDirectory(path, &problem)) {
            if (error)
                *error = problem;
            return false;
        }
    }
    return true;
}

MaildirFolder::Stamp MaildirFolder::stampOf(const char *subdirectory) const
{
    const QByteArray path = QFile::encodeName(m_root + QLatin1Char('/') + QLatin1String(subdirectory));
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        return {};
    return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

bool MaildirFolder::refresh()
{
    // A directory's mtime changes with every file added, removed or renamed
    // in it, but only as finely as the file system's clock: a change soon
    // after the one we listed may leave it as it was. So the folder is
    // listed once more when the last listing came within a second of a change.
    const Stamp newStamp = stampOf("new"), curStamp = stampOf("cur");
    const auto soonAfter = [this](const Stamp &stamp) {
        return m_listedAt.seconds - stamp.seconds < 1
               || (m_listedAt.seconds - stamp.seconds == 1 && m_listedAt.nanoseconds < stamp.nanoseconds);
    };
    if (newStamp == m_newStamp && curStamp == m_curStamp && !soonAfter(newStamp) && !soonAfter(curStamp))
        return false;
    // Stamps taken before listing: a change while listing shows next time.
    m_newStamp = newStamp;
    m_curStamp = curStamp;
    list();
    return true;
}

void MaildirFolder::list()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    m_listedAt = {now.tv_sec, now.tv_nsec};
    // Sized as last time: growing by doubling would briefly need twice the room.
    std::string names;
    names.reserve(m_names.size() + 4096);
    std::vector<Entry> entries;
    entries.reserve(m_entries.size() + 64);
    for (const bool inCur : {false, true}) {
        const QByteArray path = QFile::encodeName(m_root + (inCur ? QLatin1String("/cur") : QLatin1String("/new")));
        DIR *dir = ::opendir(path.constData());
        if (!dir)
            continue;
        while (const dirent *entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name.empty() || name[0] == '.' || name.size() > 0xFFFF || names.size() + name.size() > 0xFFFFFFFFu)
                continue;
            const size_t colon = name.find(':');
            entries.push_back({uint32_t(names.size()), uint16_t(name.size()),
                               uint16_t(colon == std::string_view::npos ? name.size() : colon), inCur});
            names += name;
        }
        ::closedir(dir);
    }
    m_names = std::move(names);
    m_entries = std::move(entries);
    std::sort(m_entries.begin(), m_entries.end(), [this](const Entry &a, const Entry &b) {
        const std::string_view keyA = keyOf(a), keyB = keyOf(b);
        if (keyA != keyB)
            return arrivedBefore(keyA, keyB);
        return a.inCur < b.inCur;
    });
    // A message moved from new/ to cur/ while the two were read is seen in
    // both: it is one message, now in cur/.
    const auto moved = std::unique(m_entries.rbegin(), m_entries.rend(),
                                   [this](const Entry &a, const Entry &b) { return keyOf(a) == keyOf(b); });
    m_entries.erase(m_entries.begin(), moved.base());
}

std::string MaildirFolder::pathOf(const Entry &entry) const
{
    return QFile::encodeName(m_root).toStdString() + (entry.inCur ? "/cur/" : "/new/") + std::string(nameOf(entry));
}

std::string MaildirFolder::keyAt(int index) const
{
    if (index < 0 || index >= count())
        return {};
    return std::string(keyOf(m_entries[size_t(index)]));
}

int MaildirFolder::indexAfter(std::string_view key) const
{
    const auto after = std::upper_bound(m_entries.begin(), m_entries.end(), key,
                                        [this](std::string_view k, const Entry &e) { return arrivedBefore(k, keyOf(e)); });
    return int(after - m_entries.begin());
}

MaildirFolder::Opened MaildirFolder::open(int index, QFile *file, std::string *key, QString *why)
{
    if (index < 0 || index >= count())
        return Opened::Gone;
    *key = keyAt(index);
    std::string path = pathOf(m_entries[size_t(index)]);
    std::optional<OwnFile> own;
    own.emplace(QFile::decodeName(path.c_str()));
    if (own->problem() == OwnFile::Problem::Missing) {
        // Moved (new/ to cur/, or flags changed) since the listing: look it up again.
        m_newStamp = stampOf("new");
        m_curStamp = stampOf("cur");
        list();
        const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                        [this, key](const Entry &e) { return keyOf(e) == *key; });
        if (found == m_entries.end())
            return Opened::Gone;
        path = pathOf(*found);
        own.emplace(QFile::decodeName(path.c_str()));
        if (own->problem() == OwnFile::Problem::Missing)
            return Opened::Gone;
    }
    if (own->moveInto(file))
        return Opened::Yes;
    const QString name = QFile::decodeName(path.c_str());
    if (own->isOpen() || own->problem() == OwnFile::Problem::Failed)
        *why = QStringLiteral("%1: %2").arg(name, own->isOpen() ? file->errorString() : own->what());
    else
        *why = QStringLiteral("%1: %2; only this user's own regular files are read as mail").arg(name, own->what());
    return Opened::Refused;
}

} // namespace mail
