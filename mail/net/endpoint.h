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
    QString home;          // the home directory, where ~/Maildir is
    QString login;         // the login name, for $USER in a store's path
    QString mailVariable;  // $MAIL, as the login set it
    QString spool;         // /var/mail/<login name>, where local mail is delivered
    QString serverMaildir; // the Maildir the mail server delivers to, when it is set up for one
    bool mailServer = true; // a mail server is installed (/usr/sbin/sendmail), which delivers to the spool
    static MailPlaces ofThisUser();
};

// The Maildir in `home` that the mail server's settings under `root`
// deliver to (exim4's "Maildir format in home directory", postfix's
// home_mailbox ending in /); empty when it delivers to the spool, or
// when neither is installed.
QString serverMaildir(const QString &home, const QString &root = QStringLiteral("/"));

// The store read when mail/store is empty, as a URL: the first of ~/Maildir
// when it holds mail, the Maildir the mail server delivers to, the mailbox
// $MAIL names or the user's spool when they hold mail; else the mailbox
// $MAIL names, else the spool, also before anything was delivered there.
// No Maildir that nothing delivers to is chosen. *why says which and why,
// for the log.
QString defaultStore(QString *why, const MailPlaces &places = MailPlaces::ofThisUser());

// nullopt and *error set when the setting cannot be used. An empty
// setting means defaultStore(why). In a Maildir or mbox path, a leading ~
// and $USER and $HOME are expanded.
std::optional<Endpoint> parseStore(const QString &setting, QString *error, QString *why = nullptr,
                                   const MailPlaces &places = MailPlaces::ofThisUser());
std::optional<Endpoint> parseTransport(const QString &setting, QString *error);

// When the local `store` holds no mail and another of this user's
// mailboxes does: which, and what to do. Empty otherwise.
QString mailElsewhere(const Endpoint &store, const MailPlaces &places = MailPlaces::ofThisUser());

} // namespace mail
