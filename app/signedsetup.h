#pragma once

// Signed commands as the program starts them, imports a key for them
// (--import-key) and checks them (--check).

#include <QString>
#include <QStringList>

#include <memory>

class QTextStream;

namespace commands {
class SignedCommands;
}

namespace app {

struct Settings;
struct SignatureSettings;

// Null where commands/signed_by is not set; else the verifier is set in
// the mail settings, for the inbox worker.
std::shared_ptr<commands::SignedCommands> startSignedCommands(Settings &settings, const QString &configFile);

// Prints each imported key's fingerprint; 0 when one was imported.
int importKey(const SignatureSettings &settings, const QString &file, QTextStream &out, QTextStream &errors);

struct SignedByLine {
    bool ok = false;
    QString item, text;
};
// One line for each signed_by fingerprint: whose, until when, whether in the keyring.
QList<SignedByLine> checkSignedBy(const SignatureSettings &settings);

} // namespace app
