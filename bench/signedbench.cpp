#include "signedbench.h"

#include "commands/signedcommands.h"
#include "mail/net/mailconnection.h"
#include "mail/signed/gpgmeverifier.h"
#include "mail/signed/keyring.h"
#include "util/signer.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <algorithm>

namespace bench {

namespace {

constexpr int kRounds = 30;

SignedFigures timed(const QString &what, int rounds, const std::function<bool()> &once)
{
    std::vector<double> ms;
    bool good = true;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer took;
        took.start();
        good = once() && good;
        ms.push_back(double(took.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {what, ms[ms.size() / 2], ms.back(), good};
}

} // namespace

std::vector<SignedFigures> measureSignedMail()
{
    std::vector<SignedFigures> figures;
    testutil::Signer signer;
    QTemporaryDir keyring;
    QString sha256, error;
    const QString boss = signer.makeOpenPgpKey(QStringLiteral("Boss <boss@example.org>"));
    const QString smime = signer.makeCertificate(QStringLiteral("CN=Boss"), QStringLiteral("boss@example.org"), &sha256);
    if (boss.isEmpty() || smime.isEmpty() || !mail::prepareKeyring(keyring.path(), &error))
        return figures;
    for (const auto &[key, isSmime] : {std::pair{boss, false}, std::pair{smime, true}}) {
        QTemporaryFile file;
        if (!file.open())
            return figures;
        file.write(signer.exportKey(key, isSmime));
        file.close();
        mail::importKey(keyring.path(), file.fileName());
    }
    const QString from = QStringLiteral("boss@example.org");
    const QByteArray entity = testutil::textEntity("device2 on");
    const std::vector<std::pair<QString, QByteArray>> mails{
        {QStringLiteral("PGP/MIME"),
         testutil::multipartSignedMail(from, QStringLiteral("x"), entity, signer.detachSign(boss, entity, false), false)},
        {QStringLiteral("S/MIME"),
         testutil::multipartSignedMail(from, QStringLiteral("x"), entity, signer.detachSign(smime, entity, true), true)},
        {QStringLiteral("clearsigned"),
         testutil::textMail(from, QStringLiteral("x"), signer.clearsign(boss, "device2 on\n"))},
    };
    const mail::Cancellation stop;
    const commands::SignedCommands policy({boss, sha256}, 3600, QString());
    mail::SignatureFacts last;
    for (const auto &[what, mail] : mails) {
        // One verifier, as the inbox worker keeps it.
        mail::GpgmeVerifier verifier(keyring.path(), 15000);
        const std::string raw = mail.toStdString();
        figures.push_back(timed(QStringLiteral("check of one %1 mail on the inbox worker").arg(what), kRounds, [&] {
            last = verifier.verify(raw, stop);
            return policy.judge(&last).mayCommand;
        }));
    }
    figures.push_back(timed(QStringLiteral("the window's judgement of 1,000 checked mails"), 5, [&] {
        bool good = true;
        for (int i = 0; i < 1000; ++i)
            good = policy.judge(&last).mayCommand && good;
        return good;
    }));
    return figures;
}

} // namespace bench
