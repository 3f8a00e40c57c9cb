#pragma once

// Outgoing messages kept on disk until the server has taken them, so that
// none is lost across an exit, a crash or a server that is down. Each is a
// whole RFC 5322 message in its own file, named so that sorting the names
// gives the order in which they were put.

#include <QString>
#include <QStringList>

namespace mail {

class Outbox {
public:
    explicit Outbox(QString directory) : m_directory(std::move(directory)) {}

    const QString &directory() const { return m_directory; }

    // Written to a temporary file, synced and renamed into place.
    bool put(const QByteArray &message, QString *error);
    QStringList pending() const;
    QByteArray read(const QString &name) const;
    bool remove(const QString &name);
    // Renames a message that cannot be sent out of the queue, keeping it.
    bool setAside(const QString &name);

private:
    QString m_directory;
};

} // namespace mail
