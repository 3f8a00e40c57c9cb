#pragma once

// The settings file, looked at and read once before QSettings parses it:
// a regular file of bounded size and lines, opened without blocking. A
// FIFO, a directory, a loop of links or a file of junk is named in one
// line, and every setting keeps its default at once.

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <memory>

namespace app {

class SettingsFile {
public:
    // A settings file is a page of lines; far more is no settings file.
    static constexpr qsizetype kMaxBytes = 64 * 1024;
    static constexpr int kMaxLines = 1000;

    enum class State { Missing, Read, Refused };

    // An empty path: the usual file, ~/.config/dovrask/dovrask.conf.
    explicit SettingsFile(const QString &path = {});
    ~SettingsFile();
    SettingsFile(const SettingsFile &) = delete;
    SettingsFile &operator=(const SettingsFile &) = delete;

    static QString usualPath();

    const QString &path() const { return m_path; }
    State state() const { return m_state; }
    // Why the file is not read, naming what stands there; empty unless Refused.
    const QString &refusal() const { return m_refusal; }
    // The file's bytes, as read (Read only).
    const QByteArray &text() const { return m_text; }
    // The parsed file; null unless Read.
    const QSettings *store() const { return m_store.get(); }

private:
    void refuse(const QString &what);

    QString m_path;
    State m_state = State::Missing;
    QString m_refusal;
    QByteArray m_text;
    std::unique_ptr<QSettings> m_store;
};

} // namespace app
