#pragma once

// Where mail is read from and sent to, parsed from the mail/store and
// mail/transport settings.

#include <QString>

#include <optional>

namespace mail {

struct Endpoint {
    enum class Kind { Maildir, Mbox, Imap, Imaps, Sendmail, Smtp, Smtps };

    Kind kind = Kind::Maildir;
    QString host;
    int port = -1; // -1: the protocol's default
    QString user;  // empty: no login
    QString path;  // Maildir folder, mbox file, or the sendmail program

    bool isLoopback() const;
    // Plain text over the network only to this machine; elsewhere STARTTLS.
    bool requiresStartTls() const { return (kind == Kind::Imap || kind == Kind::Smtp) && !isLoopback(); }
    bool usesTls() const { return kind == Kind::Imaps || kind == Kind::Smtps || requiresStartTls(); }
    // The port given, else the protocol's own (143, 993, 25, 465).
    quint16 serverPort() const;
    // The server's URL without user or password.
    QString serviceUrl() const;
    // For logs: never holds a password.
    QString display() const;
    // user@host: whose password a login needs.
    QString login() const { return user + QLatin1Char('@') + host; }
};

// Where this user's mail may be already, for the store read when
// mail/store is empty.
struct MailPlaces {
    QString home;         // the home directory, where ~/Maildir is
    QString mailVariable; // $MAIL, as the login set it
    QString spool;        // /var/mail/<login name>, where local mail is delivered
    static MailPlaces ofThisUser();
};

// The store read when mail/store is empty, as a URL: ~/Maildir when it is
// there, else the user's mailbox in the spool when mail was delivered
// there, else a new ~/Maildir. *why says which and why, for the log.
QString defaultStore(QString *why, const MailPlaces &places = MailPlaces::ofThisUser());

// nullopt and *error set when the setting cannot be used. An empty
// setting means defaultStore(why).
std::optional<Endpoint> parseStore(const QString &setting, QString *error, QString *why = nullptr);
std::optional<Endpoint> parseTransport(const QString &setting, QString *error);

} // namespace mail
