#pragma once

// Outgoing messages kept on disk until the server has taken them, so that
// none is lost across an exit, a crash or a server that is down. Each is a
// whole RFC 5322 message in its own private file, named so that sorting the
// names gives the order in which they were put. What a server refused for
// good goes to failed/, for the operator to read.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace mail {

class Outbox {
public:
    // Larger files are not ours: acknowledgments are a few hundred bytes.
    static constexpr qsizetype kMaxMessageSize = 16 * 1024 * 1024;

    explicit Outbox(QString directory) : m_directory(std::move(directory)) {}

    const QString &directory() const { return m_directory; }
    QString failedDirectory() const { return m_directory + QStringLiteral("/failed"); }

    // Written to a temporary file, synced and renamed into place.
    bool put(const QByteArray &message, QString *error);
    QStringList pending() const;
    std::optional<QByteArray> read(const QString &name, QString *error) const;
    bool remove(const QString &name, QString *error);
    // Renames a message that cannot be sent out of the queue, keeping it.
    bool setAside(const QString &name);
    // Moves a message that the server refused for good into failed/.
    bool moveToFailed(const QString &name, QString *error);
    // Keeps in failed/ a message that was refused before it could be put.
    bool putFailed(const QByteArray &message, QString *error);

private:
    bool putInto(const QString &directory, const QByteArray &message, QString *error);

    QString m_directory;
};

} // namespace mail
