// libFuzzer target: any bytes, as an mbox file read in two steps (a part,
// then the rest appended; then cut short as by an expunge), must give the
// same messages as one look at the whole, each read bounded, and never
// crash or hang.

#include "mail/local/mboxinbox.h"

#include <QByteArray>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string &path()
{
    static const std::string name = [] {
        char pattern[] = "/tmp/fuzz_mbox.XXXXXX";
        const int fd = ::mkstemp(pattern);
        ::close(fd);
        return std::string(pattern);
    }();
    return name;
}

// Written, and aged as if the write was a while ago: the last message counts.
void put(const uint8_t *data, size_t size, bool append)
{
    const int fd = ::open(path().c_str(), O_WRONLY | (append ? O_APPEND : O_TRUNC));
    if (fd < 0)
        std::abort();
    if (size > 0 && ::write(fd, data, size) != ssize_t(size))
        std::abort();
    timespec past{};
    ::clock_gettime(CLOCK_REALTIME, &past);
    past.tv_sec -= 10;
    const timespec times[2] = {past, past};
    ::futimens(fd, times);
    ::close(fd);
}

struct Look {
    std::vector<std::string> keys, raws;
    bool operator==(const Look &) const = default;
};

Look lookAt(mail::MboxInbox &inbox)
{
    Look look;
    for (int i = 0; i < inbox.count(); ++i) {
        const mail::MessageBytes message = inbox.read(i);
        const size_t bound =
            size_t(std::max(mail::kWholeMessageLimit + 1, 2 * mail::kHeaderLimit + mail::kTextPartPrefix + 64));
        if (message.raw.size() > bound || message.key != inbox.keyAt(i) || message.key.empty())
            __builtin_trap();
        look.keys.push_back(message.key);
        look.raws.push_back(message.raw);
    }
    return look;
}

bool fresh(Look *look)
{
    mail::MboxInbox inbox(QFile::decodeName(path().c_str()));
    try {
        inbox.open();
    } catch (const std::runtime_error &) {
        return false;
    }
    *look = lookAt(inbox);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes say where the file is cut: after the first
    // look, and by the expunge.
    const size_t first = data[0] * (size - 2) / 255, kept = data[1] * (size - 2) / 255;
    data += 2;
    size -= 2;
    put(data, first, false);
    mail::MboxInbox inbox(QFile::decodeName(path().c_str()));
    try {
        inbox.open();
        lookAt(inbox);
        put(data + first, size - first, true);
        inbox.refresh();
    } catch (const std::runtime_error &) {
        return 0; // not an mbox (from its start): refused
    }
    Look whole;
    if (!fresh(&whole) || !(lookAt(inbox) == whole))
        __builtin_trap();
    put(data, kept, false);
    try {
        inbox.refresh();
    } catch (const std::runtime_error &) {
        return 0;
    }
    Look cut;
    if (fresh(&cut) && !(lookAt(inbox) == cut))
        __builtin_trap();
    return 0;
}
