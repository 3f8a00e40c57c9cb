#include "mail/maildirinbox.h"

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

std::string MaildirInbox::read(int index, qsizetype limit)
{
    std::string data;
    if (!m_folder.read(index, &data, limit))
        throw MessageGone("the message file vanished or cannot be read");
    return data;
}

} // namespace mail
