#include "mail/local/mboxscan.h"

#include "mail/logging.h"
#include "mail/local/mboxmessagereader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace mail {

namespace {

using mbox::kChunk;
using mbox::kFrom;
#ifdef DOVRASK_FUZZ_SMALL_READS
constexpr size_t kScanChunk = 7; // the fuzzer's short inputs meet the pieces' ends everywhere
#else
constexpr size_t kScanChunk = kChunk;
#endif
// A message's print covers this much of its beginning: its "From " line
// (sender and delivery time) and the first header lines (Received, ids).
constexpr uint64_t kPrintBytes = 512;

uint64_t fnv1a(const char *data, size_t size, uint64_t hash = 0xcbf29ce484222325ull)
{
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace

uint64_t MboxScan::fromPrint()
{
    return fnv1a(kFrom, 5);
}

std::vector<MboxScan::Message> MboxScan::restart(int fd)
{
    std::vector<Message> before = std::move(m_messages);
    m_fd = fd;
    clear();
    return before;
}

void MboxScan::clear()
{
    m_state = {};
    m_messages.clear();
    m_messages.shrink_to_fit();
    m_full = false;
}

int MboxScan::scanTo(uint64_t size)
{
    if (m_buffer.size() != kScanChunk)
        m_buffer.resize(kScanChunk);
    while (m_state.position < size && !m_full) {
        const size_t want = size_t(std::min<uint64_t>(kScanChunk, size - m_state.position));
        const ssize_t got = ::pread(m_fd, m_buffer.data(), want, off_t(m_state.position));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            break; // shortened meanwhile: the next refresh sees it
        m_chunk = m_buffer.data();
        m_chunkOffset = m_state.position;
        m_chunkSize = size_t(got);
        scanBytes(m_chunk, m_chunkSize);
        m_chunk = nullptr;
    }
    if (m_full && m_buffer.capacity() > 0) {
        m_buffer.clear();
        m_buffer.shrink_to_fit();
    }
    return 0;
}

// A line by line walk that keeps no line: only where the current one began
// and whether it may still be a "From " line after a blank one.
void MboxScan::scanBytes(const char *data, size_t size)
{
    State &s = m_state;
    const uint64_t base = s.position;
    size_t i = 0;
    while (i < size && !m_full) {
        if (s.atLineStart) {
            s.atLineStart = false;
            s.lineStart = base + i;
            s.fromMatched = s.lineStart == 0 || s.blankBefore > 0 ? 0 : -1;
            s.lineBytes = 0;
            s.lineIsCr = false;
        }
        if ((s.fromMatched < 0 || s.fromMatched == 5) && s.lineBytes >= 2) {
            // Neither blank nor a separator: on to its end.
            const void *lineEnd = std::memchr(data + i, '\n', size - i);
            if (!lineEnd) {
                i = size;
                break;
            }
            i = size_t(static_cast<const char *>(lineEnd) - data);
        }
        const char c = data[i];
        if (c == '\n') {
            const bool blank = s.lineBytes == 0 || (s.lineBytes == 1 && s.lineIsCr);
            s.blankBefore = blank ? uint8_t(s.lineBytes + 1) : 0;
            if (s.open && s.bodyStart == 0)
                s.bodyStart = base + i + 1;
            s.atLineStart = true;
            ++i;
            continue;
        }
        if (s.fromMatched >= 0 && s.fromMatched < 5) {
            if (c != kFrom[s.fromMatched])
                s.fromMatched = -1;
            else if (++s.fromMatched == 5) {
                if (s.open)
                    messageEnds(s.lineStart - s.blankBefore);
                if (m_full) {
                    s.open = false;
                    break;
                }
                s.open = true;
                s.start = s.lineStart;
                s.bodyStart = 0;
            }
        }
        if (s.lineBytes == 0)
            s.lineIsCr = c == '\r';
        if (s.lineBytes < 2)
            ++s.lineBytes;
        ++i;
    }
    s.position = base + i;
}

void MboxScan::messageEnds(uint64_t end)
{
    if (m_messages.size() >= kMaxMessages) {
        m_full = true;
        qCWarning(lcMail).noquote() << m_path << "holds more than" << kMaxMessages
                                    << "messages; those after them are not read";
        return;
    }
    const State &s = m_state;
    // A separator follows a blank line, which follows the "From " line.
    const uint64_t bodyStart = s.bodyStart == 0 ? end : std::min(s.bodyStart, end);
    m_messages.push_back({s.start, bodyStart, end, printOf(s.start, end)});
}

uint64_t MboxScan::printOf(uint64_t start, uint64_t end) const
{
    const size_t size = size_t(std::min(end - std::min(end, start), kPrintBytes));
    if (m_chunk && start >= m_chunkOffset && start + size <= m_chunkOffset + m_chunkSize)
        return fnv1a(m_chunk + (start - m_chunkOffset), size);
    char bytes[kPrintBytes];
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(m_fd, bytes + got, size - got, off_t(start + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ~fnv1a(bytes, got); // shorter now: matches no print
        got += size_t(n);
    }
    return fnv1a(bytes, size);
}

std::optional<uint64_t> MboxScan::tailEnd(uint64_t size) const
{
    const State &s = m_state;
    // A blank line after the message's "From " line ends the file, or only
    // the first bytes of the next "From " line follow it.
    if (m_full || !s.open || s.bodyStart == 0 || s.blankBefore == 0 || s.position != size)
        return std::nullopt;
    uint64_t end;
    if (s.atLineStart)
        end = s.position - s.blankBefore;
    else if (s.fromMatched > 0 && s.fromMatched < 5)
        end = s.lineStart - s.blankBefore;
    else
        return std::nullopt;
    if (end < s.bodyStart)
        return std::nullopt;
    return end;
}

} // namespace mail
