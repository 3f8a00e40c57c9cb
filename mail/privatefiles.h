#pragma once

// Files that hold the operator's address and the devices' states: only the
// user may read them, and no link planted in their place is followed.

#include <QByteArray>
#include <QString>

#include <optional>

namespace mail {

// Creates the directory (and missing parents) with mode 0700; an existing
// one of ours is narrowed to 0700.
bool makePrivateDirectory(const QString &path, QString *error);

// Creates a new file with mode 0600 (never an existing one, never through a
// symbolic link), writes the data and syncs it.
bool writePrivateFile(const QString &path, const QByteArray &data, QString *error);

// At most `limit` bytes of a file that is not a symbolic link.
std::optional<QByteArray> readPrivateFile(const QString &path, qsizetype limit, QString *error);

// Syncs a directory, so that a rename or removal in it survives a crash.
void syncDirectory(const QString &path);

} // namespace mail
