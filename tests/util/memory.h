#pragma once

// The test process's own memory, as the kernel counts it.

#include <QByteArray>
#include <QFile>

namespace testutil {

// A field of /proc/self/status in kB (VmHWM, VmRSS); -1 when not there.
inline qint64 memoryKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Starts the peak (VmHWM) again from the memory in use now.
inline void resetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

} // namespace testutil
