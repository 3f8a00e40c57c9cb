#include "mail/local/maildirinbox.h"

#include <QFile>

#include <algorithm>

namespace mail {

void MaildirInbox::open()
{
    QString error;
    if (!m_folder.ensureLayout(&error))
        throw std::runtime_error(error.toStdString());
    m_folder.refresh();
}

int MaildirInbox::refresh()
{
    m_folder.refresh();
    return m_folder.count();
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
    // File names begin with the delivery time: the last one shown places
    // the walk, also when it is gone.
    const auto last = std::find_if(shown.rbegin(), shown.rend(), [](const std::string &key) { return !key.empty(); });
    if (last == shown.rend())
        return std::min(position, count());
    return m_folder.indexAfter(*last);
}

} // namespace mail
