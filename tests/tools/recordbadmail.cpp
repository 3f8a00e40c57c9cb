// Writes what the message reader gives for each message of the bad-mail
// corpus, read whole, as the reference the corpus test compares with:
//   recordbadmail CORPUS_DIR OUT.json
// Recorded while VMime still read whole messages; run it again only to
// add a new message of the corpus, and check what it recorded.

#include "mail/message/messagefields.h"
#include "mail/message/textpart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: recordbadmail CORPUS_DIR OUT.json\n");
        return 2;
    }
    const QDir corpus(args[1]);
    QJsonObject recorded;
    for (const QString &name : corpus.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
        QFile file(corpus.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        const std::string raw = file.readAll().toStdString();
        // Beyond the reader's bounds the whole is never read.
        if (mail::flattenMessage(raw).problems.join(QLatin1Char('\n')).contains(QLatin1String("the rest not read")))
            continue;
        const mail::MessageFields fields = mail::readSinglePartMessage(raw);
        recorded.insert(name, QJsonObject{{QStringLiteral("to"), fields.recipient},
                                          {QStringLiteral("subject"), fields.subject},
                                          {QStringLiteral("from"), fields.sender},
                                          {QStringLiteral("body"), fields.body},
                                          {QStringLiteral("authenticationResults"), fields.authenticationResults}});
    }
    QFile out(args[2]);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(recorded).toJson(QJsonDocument::Indented)) < 0)
        return 1;
    return 0;
}
