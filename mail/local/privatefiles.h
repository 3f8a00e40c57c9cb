#pragma once

// Files that hold the operator's address, the devices' states or the user's
// mail: only the user's own are read, and no link planted in their place is
// followed.

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/stat.h>

class QFile;

namespace mail {

// Creates the directory (and missing parents) with mode 0700; an existing
// one of ours is narrowed to 0700.
bool makePrivateDirectory(const QString &path, QString *error);

// Creates a new file with mode 0600 (never an existing one, never through a
// symbolic link), writes the data and syncs it.
bool writePrivateFile(const QString &path, const QByteArray &data, QString *error);

// A file opened for reading as a delivery agent leaves mail: a regular file
// of this user's, reached through no symbolic link. Anything else (a FIFO,
// a device or terminal, a link, another user's file) is refused, and a look
// before the open keeps it from being opened at all: opening a FIFO or a
// terminal can wait for ever or change what is at the far side.
class OwnFile {
public:
    enum class Problem { None, Missing, Link, Directory, Special, OtherUser, Failed };

    explicit OwnFile(const QString &path);
    ~OwnFile();
    OwnFile(const OwnFile &) = delete;
    OwnFile &operator=(const OwnFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // Of the open file, or of what was refused.
    const struct stat &info() const { return m_info; }
    Problem problem() const { return m_problem; }
    // errno, when the look or the open failed (Missing, Failed).
    int error() const { return m_error; }
    // What stands there instead, for the log: "a FIFO", "a symbolic link",
    // "a file of uid 1001", the system's error.
    QString what() const;
    // The descriptor is the caller's from now on.
    int release();
    // Hands the descriptor to `file`, which closes it.
    bool moveInto(QFile *file);

private:
    int m_fd = -1;
    struct stat m_info {};
    Problem m_problem = Problem::None;
    int m_error = 0;
};

// At most `limit` bytes of a file as OwnFile opens it.
std::optional<QByteArray> readPrivateFile(const QString &path, qsizetype limit, QString *error);

// Syncs a directory, so that a rename or removal in it survives a crash.
void syncDirectory(const QString &path);

} // namespace mail
