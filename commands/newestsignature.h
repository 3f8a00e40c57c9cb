#pragma once

// The creation time of the newest signature whose command was carried out,
// kept in a small file of the panel's own, so that a signed mail sent
// again, also after a restart, commands nothing.

#include <QString>

namespace commands {

class NewestSignature {
public:
    // file: empty keeps it in memory only.
    explicit NewestSignature(QString file);

    qint64 newest() const { return m_newest; }
    // A command signed at `created` was carried out: written at once.
    void record(qint64 created);

private:
    QString m_file;
    qint64 m_newest = 0;
};

} // namespace commands
