#pragma once

// Where mail is read from and sent to, parsed from the mail/store and
// mail/transport settings.

#include <QString>

#include <optional>

namespace mail {

struct Endpoint {
    enum class Kind { Maildir, Imap, Imaps, Sendmail, Smtp, Smtps };

    Kind kind = Kind::Maildir;
    QString host;
    int port = -1; // -1: the protocol's default
    QString user;  // empty: no login
    QString path;  // Maildir folder, or the sendmail program

    bool isLoopback() const;
    // Plain text over the network only to this machine; elsewhere STARTTLS.
    bool requiresStartTls() const { return (kind == Kind::Imap || kind == Kind::Smtp) && !isLoopback(); }
    bool usesTls() const { return kind == Kind::Imaps || kind == Kind::Smtps || requiresStartTls(); }
    // The server's URL without user or password.
    QString serviceUrl() const;
    // For logs: never holds a password.
    QString display() const;
    // user@host: whose password a login needs.
    QString login() const { return user + QLatin1Char('@') + host; }
};

// nullopt and *error set when the setting cannot be used.
std::optional<Endpoint> parseStore(const QString &setting, QString *error);
std::optional<Endpoint> parseTransport(const QString &setting, QString *error);

} // namespace mail
