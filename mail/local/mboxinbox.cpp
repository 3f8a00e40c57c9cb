#include "mail/local/mboxinbox.h"

#include "mail/logging.h"
#include "mail/local/mboxmessagereader.h"
#include "mail/local/privatefiles.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mail {

namespace {

// A dot-lock older than this was left behind by a delivery that died.
constexpr time_t kStaleLockSeconds = 5 * 60;
// A last message counts once the file has not changed for this long.
constexpr time_t kStillSeconds = 1;

std::string describe(const QString &path, int error)
{
    const std::string name = QFile::encodeName(path).toStdString();
    switch (error) {
    case ENOENT:
        return name + ": no such file (nothing delivered there yet, or a wrong path)";
    case ELOOP:
        return name + ": a symbolic link, which is not followed; give the file itself";
    case EACCES:
        return name + ": this user may not read it";
    default:
        return name + ": " + std::strerror(error);
    }
}

} // namespace

MboxInbox::MboxInbox(QString path) : m_path(path), m_scan(std::move(path)) {}

MboxInbox::~MboxInbox()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

namespace {

// The path as it is now: an mbox file of this user's, or what stands there
// instead, thrown. A missing file gives no descriptor.
int openMbox(const QString &path, struct stat *info)
{
    OwnFile own(path);
    if (own.isOpen()) {
        *info = own.info();
        return own.release();
    }
    const std::string name = QFile::encodeName(path).toStdString();
    switch (own.problem()) {
    case OwnFile::Problem::Missing:
        return -1;
    case OwnFile::Problem::Link:
        throw std::runtime_error(describe(path, ELOOP));
    case OwnFile::Problem::Directory:
        throw std::runtime_error(name + ": a directory, not an mbox file (for a Maildir use maildir://)");
    case OwnFile::Problem::Special:
        throw std::runtime_error(name + ": not a regular file (" + own.what().toStdString() + ")");
    case OwnFile::Problem::OtherUser:
        throw std::runtime_error(name + ": " + own.what().toStdString() + ", not this user's mailbox");
    case OwnFile::Problem::None:
    case OwnFile::Problem::Failed:
        break;
    }
    throw std::runtime_error(describe(path, own.error()));
}

} // namespace

MboxInbox::Stamp MboxInbox::stampOf(const struct stat &info)
{
    return {uint64_t(info.st_dev), uint64_t(info.st_ino), uint64_t(info.st_size), info.st_mtim.tv_sec,
            info.st_mtim.tv_nsec};
}

void MboxInbox::open()
{
    struct stat info {};
    const int fd = openMbox(m_path, &info);
    // Not made yet: the first delivery makes it, and a refresh reads it then.
    if (fd < 0)
        return;
    rescan(fd, stampOf(info));
}

std::string MboxInbox::notThereYet() const
{
    return m_fd < 0 ? describe(m_path, ENOENT) : std::string();
}

void MboxInbox::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    reset();
}

void MboxInbox::reset()
{
    m_stamp = {};
    m_scan.clear();
    m_tailCounts = false;
    m_stampSeen.invalidate();
}

int MboxInbox::refresh()
{
    struct stat info {};
    int fd = -1;
    try {
        fd = openMbox(m_path, &info);
    } catch (const std::runtime_error &e) {
        // There, but not to be read now: what was scanned stays, and the
        // walk goes on where it stood once it can be read again.
        throw StoreUnreadable(e.what());
    }
    if (fd < 0) {
        // A mail reader removes the file it has emptied; delivery makes it again.
        close();
        return 0;
    }
    const Stamp stamp = stampOf(info);
    if (m_fd < 0 || stamp.device != m_stamp.device || stamp.inode != m_stamp.inode) {
        // Replaced (a mail reader writes a new file and renames it into place).
        rescan(fd, stamp);
        return count();
    }
    ::close(fd);
    // Shorter, or rewritten to the same length, or the last message known
    // is no longer where it was: another program expunged or changed
    // messages. (The last one is looked at also when the file seems
    // unchanged: its time stamp is only as fine as the kernel's clock tick.)
    // Else the file only grew.
    const bool changed = !(stamp == m_stamp);
    const MboxScan::State &scan = m_scan.state();
    const bool rewritten =
        stamp.size < scan.position || (changed && stamp.size == m_stamp.size)
        || (changed && scan.position == 0) // was empty: its start is looked at
        || (!m_scan.messages().empty() && !m_scan.stillMatches(m_scan.messages().back()))
        || (scan.open && m_scan.printOf(scan.start, scan.start + 5) != MboxScan::fromPrint());
    if (rewritten) {
        rescan(m_fd, stamp);
        return count();
    }
    if (changed) {
        scanTo(stamp.size);
        m_stamp = stamp;
        m_stampSeen.start();
    }
    decideTail(stamp, nullptr); // also when unchanged: a lock may have gone, time passed
    return count();
}

void MboxInbox::rescan(int fd, const Stamp &stamp)
{
    const int before = count();
    if (m_fd >= 0 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
    std::vector<Message> known = m_scan.restart(m_fd);
    if (m_tailCounts)
        known.push_back(m_tail);
    reset();
    if (stamp.size > 0) {
        char start[5] = {};
        const ssize_t got = ::pread(m_fd, start, sizeof start, 0);
        if (got != ssize_t(sizeof start) || std::memcmp(start, mbox::kFrom, 5) != 0)
            throw std::runtime_error(QFile::encodeName(m_path).toStdString()
                                     + ": not an mbox file (it does not begin with a \"From \" line)");
    }
    scanTo(stamp.size);
    m_stamp = stamp;
    m_stampSeen.start();
    decideTail(stamp, &known);
    if (before > 0)
        qCDebug(lcMail).noquote() << m_path << "rewritten by another program:" << before << "messages before,"
                                  << count() << "now";
}

void MboxInbox::scanTo(uint64_t size)
{
    if (const int error = m_scan.scanTo(size))
        throw std::runtime_error(describe(m_path, error));
}

bool MboxInbox::deliveryLocked() const
{
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(m_fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK)
        return true;
    const QByteArray dotLock = QFile::encodeName(m_path + QStringLiteral(".lock"));
    struct stat info {};
    return ::lstat(dotLock.constData(), &info) == 0 && std::time(nullptr) - info.st_mtim.tv_sec < kStaleLockSeconds;
}

void MboxInbox::decideTail(const Stamp &scanned, const std::vector<Message> *known)
{
    const MboxScan::State &s = m_scan.state();
    const std::optional<uint64_t> end = m_scan.tailEnd(scanned.size);
    // A last message that counted stays counted while nothing but its blank
    // line (and the next "From " line, begun) follows it: a lock taken later
    // (a mail reader, the next delivery writing after it) must not take it
    // back, or its command would be carried out again. Should it grow
    // instead, it counts no more until it counts anew as any last message
    // does, its new length in its key: what was added is read.
    if (std::exchange(m_tailCounts, false) && end == m_tail.end && s.start == m_tail.start && m_scan.stillMatches(m_tail)) {
        m_tailCounts = true;
        return;
    }
    if (!end || deliveryLocked())
        return;
    // Unchanged across the lock check: no delivery ran during it.
    struct stat info {};
    if (::fstat(m_fd, &info) != 0 || uint64_t(info.st_size) != scanned.size || info.st_mtim.tv_sec != scanned.seconds
        || info.st_mtim.tv_nsec != scanned.nanoseconds)
        return;
    const Message tail{s.start, s.bodyStart, *end, m_scan.printOf(s.start, *end)};
    // Still for a moment: by its time stamp, or by our own clock (the file
    // may come from a machine whose clock is ahead). A rewrite by a mail
    // reader leaves a message already counted as it was.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool still = now.tv_sec - scanned.seconds > kStillSeconds
                       || (now.tv_sec - scanned.seconds == kStillSeconds && now.tv_nsec >= scanned.nanoseconds)
                       || (m_stampSeen.isValid() && m_stampSeen.elapsed() >= kStillSeconds * 1000)
                       || (known && std::any_of(known->begin(), known->end(), [&tail](const Message &other) {
                               return other.print == tail.print && other.end - other.start == tail.end - tail.start;
                           }));
    if (!still)
        return;
    m_tail = tail;
    m_tailCounts = true;
}

const MboxInbox::Message *MboxInbox::messageAt(int index) const
{
    if (index < 0 || index >= count())
        return nullptr;
    const std::vector<Message> &messages = m_scan.messages();
    return size_t(index) < messages.size() ? &messages[size_t(index)] : &m_tail;
}

std::string MboxInbox::keyAt(int index) const
{
    const Message *message = messageAt(index);
    if (!message)
        return {};
    // Independent of where it lies: its print and length, and for a copy
    // of an earlier message, which copy.
    const uint64_t length = message->end - message->start;
    const auto same = [&](const Message &other) {
        return other.print == message->print && other.end - other.start == length;
    };
    const std::vector<Message> &messages = m_scan.messages();
    const auto end = messages.begin() + std::min(ptrdiff_t(index), ptrdiff_t(messages.size()));
    const size_t before = size_t(std::count_if(messages.begin(), end, same));
    char key[64];
    std::snprintf(key, sizeof key, "%016llx-%llx-%zu", static_cast<unsigned long long>(message->print),
                  static_cast<unsigned long long>(length), before);
    return key;
}

int MboxInbox::indexOfKey(const std::string &key) const
{
    unsigned long long print = 0, length = 0;
    size_t copy = 0;
    int used = 0;
    if (std::sscanf(key.c_str(), "%16llx-%llx-%zu%n", &print, &length, &copy, &used) != 3 || size_t(used) != key.size())
        return -1;
    for (int index = 0; index < count(); ++index) {
        const Message &message = *messageAt(index);
        if (message.print == print && message.end - message.start == length && copy-- == 0)
            return index;
    }
    return -1;
}

int MboxInbox::resumeIndex(const std::deque<std::string> &shown, bool shownAll, int position)
{
    for (auto key = shown.rbegin(); key != shown.rend(); ++key)
        if (const int index = key->empty() ? -1 : indexOfKey(*key); index >= 0)
            return index + 1;
    // None of them is left: when they were all there was, all that is there now is new.
    return shownAll ? 0 : std::min(position, count());
}

MessageBytes MboxInbox::read(int index)
{
    const Message *message = messageAt(index);
    if (!message)
        throw MessageGone("no such message in the mailbox (any more)");
    if (!m_scan.stillMatches(*message))
        throw MessageGone("the mailbox was changed by another program since it was read");
    MboxMessageReader reader(m_fd, message->bodyStart, message->end);
    reader.open(QIODevice::ReadOnly);
    MessageBytes bytes = readTextPart(reader, qint64(message->end - message->bodyStart));
    if (reader.failed())
        throw std::runtime_error(describe(m_path, EIO));
    bytes.key = keyAt(index);
    return bytes;
}

} // namespace mail
