#pragma once

// Reads a message's bytes as its sender wrote them: a line of one or more
// '>' before "From " loses one (mboxrd; of mboxo's ">From " the same).

#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace mail {

namespace mbox {
// The file is read in pieces of this much, for the scan and for a message.
constexpr size_t kChunk = 64 * 1024;
// Longer runs of '>' before "From " are left as they are.
constexpr size_t kMaxQuoting = 1024;
constexpr char kFrom[] = "From ";
} // namespace mbox

class MboxMessageReader final : public QIODevice {
public:
    MboxMessageReader(int fd, uint64_t begin, uint64_t end) : m_fd(fd), m_next(begin), m_end(end), m_raw(mbox::kChunk) {}

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return QIODevice::bytesAvailable() + qint64(m_size - m_at) + qint64(m_end - m_next);
    }
    bool failed() const { return m_failed; }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        qint64 written = 0;
        while (written < max) {
            if (!available(1))
                break;
            if (m_atLineStart && m_raw[m_at] == '>' && quotedFrom())
                ++m_at;
            m_atLineStart = false;
            size_t n = std::min(m_size - m_at, size_t(max - written));
            if (const void *lineEnd = std::memchr(m_raw.data() + m_at, '\n', n)) {
                n = size_t(static_cast<const char *>(lineEnd) - (m_raw.data() + m_at)) + 1;
                m_atLineStart = true;
            }
            std::memcpy(out + written, m_raw.data() + m_at, n);
            m_at += n;
            written += qint64(n);
        }
        return written == 0 && m_failed ? -1 : written;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    bool quotedFrom()
    {
        size_t run = 0;
        for (;;) {
            if (!available(run + 1))
                return false;
            if (m_raw[m_at + run] != '>')
                break;
            if (++run > mbox::kMaxQuoting)
                return false;
        }
        return available(run + 5) && std::memcmp(m_raw.data() + m_at + run, mbox::kFrom, 5) == 0;
    }

    // Whether `need` bytes lie ready, reading more when they do not.
    bool available(size_t need)
    {
        if (m_size - m_at >= need)
            return true;
        if (m_at > 0) {
            std::memmove(m_raw.data(), m_raw.data() + m_at, m_size - m_at);
            m_size -= m_at;
            m_at = 0;
        }
        while (m_size < need && m_next < m_end && !m_failed) {
            const size_t want = size_t(std::min<uint64_t>(m_raw.size() - m_size, m_end - m_next));
            const ssize_t got = ::pread(m_fd, m_raw.data() + m_size, want, off_t(m_next));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                m_failed = true;
            if (got <= 0) {
                m_next = m_end; // shorter than when scanned: what is there is the message
                break;
            }
            m_size += size_t(got);
            m_next += uint64_t(got);
        }
        return m_size - m_at >= need;
    }

    int m_fd;
    uint64_t m_next, m_end;
    std::vector<char> m_raw;
    size_t m_at = 0, m_size = 0;
    bool m_atLineStart = true;
    bool m_failed = false;
};


} // namespace mail
