/*
 * Adapts a Maildir folder to the inbox worker's source interface, turning the folder's false
 * returns into exceptions; indexes hold only until the next refresh.
 */
#include "mail/maildirinbox.h"

#include <QFile>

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
    // File and key come from one call, so the key returned belongs to the bytes read even if the
    // listing is stale.
    if (!m_folder.open(index, &file, &key))
        throw MessageGone("the message file vanished or cannot be read");
    MessageBytes message = readTextPart(file, file.size());
    message.key = std::move(key);
    return message;
}

} // namespace mail
