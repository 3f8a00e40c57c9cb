#pragma once

// What the mail subsystem logs while a test runs, from whichever thread.

#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>

namespace testutil {

// Everything the mail subsystem (or another, by its category's prefix)
// logs, from whichever thread, the mail's debug trace included; warnings
// still reach the test's output.
class MailLog {
public:
    explicit MailLog(const char *category = "dovrask.mail") : m_category(category)
    {
        QLoggingCategory::setFilterRules(QStringLiteral("dovrask.mail.debug=true"));
        const QMutexLocker lock(&s_mutex);
        s_current = this;
        s_previous = qInstallMessageHandler(record);
    }
    ~MailLog()
    {
        const QMutexLocker lock(&s_mutex);
        qInstallMessageHandler(s_previous);
        s_current = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    QStringList lines() const
    {
        const QMutexLocker lock(&s_mutex);
        return m_lines;
    }
    QStringList warnings() const
    {
        const QMutexLocker lock(&s_mutex);
        return m_warnings;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        const QMutexLocker lock(&s_mutex);
        if (s_current && QByteArrayView(context.category).startsWith(s_current->m_category)) {
            s_current->m_lines << text;
            if (type == QtWarningMsg)
                s_current->m_warnings << text;
        }
        if (type != QtDebugMsg && s_previous)
            s_previous(type, context, text);
    }

    static inline QMutex s_mutex;
    static inline MailLog *s_current = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
    const char *m_category;
    QStringList m_lines, m_warnings;
};

} // namespace testutil
