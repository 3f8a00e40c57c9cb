#pragma once

// The folder the panel reads commands from, named as the user sees it in
// their mail program ("Commands/Panel", "Geräte/Schalter"), '/' between
// the levels. IMAP servers and Maildir++ stores name folders in a 7-bit
// form of their own, which the client writes and reads back here; when
// the folder is not there, the names nearest to it are what the user is
// shown.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace mail {

// The longest name taken as the setting or kept from a server's list, in
// UTF-16 units: far more than a folder needs, and a bound on every offer.
inline constexpr qsizetype kMaxFolderNameLength = 1000;
// How many folders a message about a missing one names.
inline constexpr int kNearestFoldersNamed = 5;

// Why a name as the user writes it cannot be used, or empty when it can: a
// short lower-case sentence naming the fault ("has an empty part between
// two /").
QString folderNameProblem(const QString &name);

// True for INBOX in any letter case: the one name servers compare without
// case. Only ASCII letters count: "İNBOX" is another folder.
bool isInbox(const QString &name);

// The name as an IMAP server takes it: printable ASCII as itself ('&' as
// "&-"), each run of other characters as '&', their UTF-16 in BASE64 with
// ',' for '/' and no padding, and '-'.
QByteArray toModifiedUtf7(const QString &name);

// The reverse, for names a server sends: nullopt for anything
// toModifiedUtf7 would not have written, so that a name read back encodes
// to the very bytes the server sent. Read in one pass; input longer than
// 4 * kMaxFolderNameLength bytes is refused unread.
std::optional<QString> fromModifiedUtf7(QByteArrayView bytes);

// The edit distance between two names with letter case ignored, counted
// in characters: what NearestNames orders by. Costs the product of the
// two lengths.
int nameDistance(const QString &a, const QString &b);

// Keeps the `count` names nearest to `wanted` among those offered one by
// one, so that a server's list of thousands of folders costs no more than
// `count` names: nearest by edit distance with letter case ignored, equal
// distances in the order offered. Names longer than kMaxFolderNameLength
// are passed over; an offer costs the product of the two lengths.
class NearestNames {
public:
    NearestNames(QString wanted, int count);
    void offer(const QString &name);
    // Nearest first.
    QStringList names() const;

private:
    struct Kept {
        int distance;
        QString name;
    };
    QList<uint> m_wanted; // case-folded code points
    int m_count;
    std::vector<Kept> m_kept; // nearest first, never more than m_count
    std::vector<int> m_row;   // the distance table's one row, kept between offers
};

} // namespace mail
