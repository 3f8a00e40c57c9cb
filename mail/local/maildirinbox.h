#pragma once

// The inbox as a Maildir on this machine.

#include "mail/message/inboxsource.h"
#include "mail/local/maildirfolder.h"

namespace mail {

class MaildirInbox final : public InboxSource {
public:
    explicit MaildirInbox(const QString &root) : m_folder(root) {}

    void open() override;
    int refresh() override;
    int count() const override { return m_folder.count(); }
    std::string keyAt(int index) const override { return m_folder.keyAt(index); }
    int resumeIndex(const std::deque<std::string> &shown, bool shownAll, int position) override;
    MessageBytes read(int index) override;

private:
    MaildirFolder m_folder;
};

} // namespace mail
