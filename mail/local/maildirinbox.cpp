#include "mail/local/maildirinbox.h"

#include "mail/message/foldername.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mail {

namespace {

// Maildir++ keeps every level in one directory name, joined with dots.
QString maildirSubfolder(const QString &root, const QString &folder)
{
    QString levels = folder;
    levels.replace(QLatin1Char('/'), QLatin1Char('.'));
    return root + QStringLiteral("/.") + QString::fromLatin1(toModifiedUtf7(levels));
}

} // namespace

MaildirInbox::MaildirInbox(const QString &root, const QString &folder)
    : m_root(root), m_name(isInbox(folder) ? QString() : folder),
      m_folder(m_name.isEmpty() ? root : maildirSubfolder(root, folder))
{
}

void MaildirInbox::open()
{
    if (m_name.isEmpty()) {
        QString error;
        if (!m_folder.ensureLayout(&error))
            throw std::runtime_error(error.toStdString());
    } else {
        if (const QString problem = folderNameProblem(m_name); !problem.isEmpty())
            throw std::runtime_error(QStringLiteral("mail/folder \"%1\" %2").arg(m_name, problem).toStdString());
        // A folder is the user's to make: one made here would hide a typing
        // error. One that is being made (cur/ there, new/ not yet) is not
        // there yet either.
        if (!QFileInfo(m_folder.root() + QStringLiteral("/cur")).isDir()
            || !QFileInfo(m_folder.root() + QStringLiteral("/new")).isDir())
            folderMissing();
    }
    m_folder.refresh();
}

int MaildirInbox::refresh()
{
    try {
        m_folder.refresh();
    } catch (const StoreUnreadable &) {
        // Deleted or renamed by the user's mail program while the walk was
        // on it, in a Maildir that is there.
        if (!m_name.isEmpty() && folderGone())
            folderMissing();
        throw;
    }
    return m_folder.count();
}

bool MaildirInbox::folderGone() const
{
    const int root = ::open(QFile::encodeName(m_root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return false;
    ::close(root);
    struct stat info {};
    const auto missing = [&info](const QString &path) {
        return ::stat(QFile::encodeName(path).constData(), &info) != 0 && errno == ENOENT;
    };
    return missing(m_folder.root() + QStringLiteral("/cur")) && missing(m_folder.root() + QStringLiteral("/new"));
}

std::string MaildirInbox::fetchKey(int index)
{
    // It places the walk from now on, also once it is gone.
    m_folder.remember(index);
    return m_folder.keyAt(index);
}

void MaildirInbox::folderMissing() const
{
    NearestNames nearest(m_name, kNearestFoldersNamed);
    nearest.offer(QStringLiteral("INBOX"));
    if (DIR *dir = ::opendir(QFile::encodeName(m_root).constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArrayView name(entry->d_name);
            if (name.size() < 2 || name[0] != '.' || name == "..")
                continue;
            const std::optional<QString> folder = fromModifiedUtf7(name.sliced(1));
            const QString directory = m_root + QLatin1Char('/') + QFile::decodeName(entry->d_name);
            if (folder && QFileInfo(directory + QStringLiteral("/cur")).isDir())
                nearest.offer(QString(*folder).replace(QLatin1Char('.'), QLatin1Char('/')));
        }
        ::closedir(dir);
    }
    throw FolderMissing(m_name, QStringLiteral("in ") + m_root, nearest.names());
}

MessageBytes MaildirInbox::read(int index)
{
    QFile file;
    std::string key;
    QString why;
    switch (m_folder.open(index, &file, &key, &why)) {
    case MaildirFolder::Opened::Yes:
        break;
    case MaildirFolder::Opened::Gone:
        throw MessageGone("the message file vanished");
    case MaildirFolder::Opened::Refused:
        // There, but not mail: shown empty at its tick and logged once, and
        // the walk goes on. As gone it would be looked for again, in vain.
        throw std::runtime_error(why.toStdString());
    }
    MessageBytes message = readTextPart(file, file.size());
    message.key = std::move(key);
    return message;
}

int MaildirInbox::resumeIndex(const std::deque<std::string> &shown, bool, int position)
{
    // Made anew: once, at the first placement after the folder came back.
    const bool madeAnew = std::exchange(m_madeAnew, false);
    // The latest one shown whose place is known places the walk, also when
    // it is gone: what was first seen after it comes next.
    for (auto key = shown.rbegin(); key != shown.rend(); ++key)
        if (!key->empty())
            if (const std::optional<uint32_t> ordinal = m_folder.ordinalOf(*key))
                return m_folder.indexAfter(*ordinal);
    // None of them in a folder made anew: all it holds came after them.
    return madeAnew ? 0 : std::min(position, count());
}

} // namespace mail
