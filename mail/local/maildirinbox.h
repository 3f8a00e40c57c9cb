#pragma once

// A folder of a Maildir on this machine: the Maildir itself for INBOX, else
// its Maildir++ subfolder (".Commands.Panel/" for Commands/Panel, the name
// in modified UTF-7, as the mail servers and programs that share it write it).
// Once read, a Maildir that cannot be read (renamed, unmounted) is never
// made again: a refresh throws StoreUnreadable until it is back.

#include "mail/message/inboxsource.h"
#include "mail/local/maildirfolder.h"

namespace mail {

class MaildirInbox final : public InboxSource {
public:
    explicit MaildirInbox(const QString &root, const QString &folder = QStringLiteral("INBOX"));

    void open() override;
    int refresh() override;
    int count() const override { return m_folder.count(); }
    std::string keyAt(int index) const override { return m_folder.keyAt(index); }
    std::string fetchKey(int index) override;
    int resumeIndex(const std::deque<std::string> &shown, bool shownAll, int position) override;
    void folderCameBack() override { m_madeAnew = true; }
    MessageBytes read(int index) override;

private:
    // The folder is not there: says so, with the folders that are.
    [[noreturn]] void folderMissing() const;
    // The folder's directories are not there, in a Maildir that is.
    bool folderGone() const;

    QString m_root;
    QString m_name; // empty for INBOX, the Maildir itself
    MaildirFolder m_folder;
    bool m_madeAnew = false; // the folder was missing since the last message shown
};

} // namespace mail
