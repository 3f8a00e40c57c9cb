#include "commands/newestsignature.h"

#include "commands/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <utility>

namespace commands {

NewestSignature::NewestSignature(QString file) : m_file(std::move(file))
{
    if (m_file.isEmpty())
        return;
    QFile in(m_file);
    if (!in.exists())
        return;
    bool number = false;
    const qint64 newest = in.open(QIODevice::ReadOnly) ? in.read(64).trimmed().toLongLong(&number) : 0;
    if (number && newest > 0)
        m_newest = newest;
    else
        // Nothing carried out can be told from a replay now: the signatures
        // that are too old stay refused, the rest are taken as new.
        qCWarning(lcCommands).noquote() << "cannot read the newest signed command's time from" << m_file
                                        << "- only the age limit keeps old signed mail from commanding";
}

void NewestSignature::record(qint64 created)
{
    if (created <= m_newest)
        return;
    m_newest = created;
    if (m_file.isEmpty())
        return;
    QDir().mkpath(QFileInfo(m_file).absolutePath());
    QSaveFile out(m_file);
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::number(created) + '\n') < 0 || !out.commit())
        qCWarning(lcCommands).noquote() << "cannot write" << m_file << ":" << out.errorString()
                                        << "- a replay of this signed mail after a restart is refused only by its age";
    else
        QFile::setPermissions(m_file, QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace commands
