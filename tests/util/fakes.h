/*
 * Lets a test steer and watch the code through public fields instead of a port or a mail server.
 * Incoming mail goes from inbox to list at fetch(), and the getters read the message that current
 * points at. Outgoing mail is built in outgoing between compose() and send(), then kept in sent.
 * Nothing is locked, so a test and the code it drives should share one thread.
 */
#pragma once

// Fakes for logic tests: a serial link that records codes and the order of
// calls, and a mail facility holding an inbox in memory.

#include "mail/mailfacility.h"
#include "switching/seriallink.h"

#include <QStringList>
#include <QTest>

#include <functional>

namespace testutil {

class RecordingLink : public switching::SerialLink {
public:
    void open() override
    {
        // Set before the hook runs, so the hook already sees the link as opened.
        opened = true;
        if (onOpen)
            onOpen();
    }
    void writeCode(char code) override { written.append(code); }
    QString problem() const override { return {}; }
    // The codes written come to be `expected` within `timeoutMs` (the event
    // loop running), and stay so for `stayMs` more: nothing lost, nothing twice.
    bool cameToWrite(const QByteArray &expected, int timeoutMs, int stayMs)
    {
        // qWaitFor() returns true as soon as its condition holds, so the second wait has to time
        // out. With a expected, a late b makes written ab, ends that wait early and gives false.
        return QTest::qWaitFor([&] { return written == expected; }, timeoutMs)
               && !QTest::qWaitFor([&] { return written != expected; }, stayMs);
    }

    bool opened = false;
    QByteArray written;
    std::function<void()> onOpen;
};

struct FakeMessage {
    QString to, subject, from, body, authenticationResults;
};

class FakeMailFacility : public mail::MailFacility {
public:
    struct Sent {
        QString to, subject, body;
    };

    // Session 0 means not signed on, which is what a test gets after setting connected to false.
    void signOn() override { session = connected ? 1 : 0; calls << QStringLiteral("signOn"); }
    qint32 sessionId() const override { return session; }
    void signOff() override { session = 0; calls << QStringLiteral("signOff"); }
    // Only noted in calls; session keeps its value.
    void useSession(qint32 id) override { calls << QStringLiteral("useSession %1").arg(id); }
    void fetch() override
    {
        ++fetches;
        // A copy, so a message added to inbox later stays unseen until the next fetch().
        list = inbox;
        current = list.isEmpty() ? -1 : 0;
    }
    int messageCount() const override { return int(list.size()); }
    // Any index is taken as it is; field() does the range check.
    void select(int index) override { current = index; }
    int walkPastPresent() override { return int(inbox.size()); }
    QString recipientAddress() const override { return field(&FakeMessage::to); }
    QString subject() const override { return field(&FakeMessage::subject); }
    QString sender() const override { return field(&FakeMessage::from); }
    QString body() const override { return field(&FakeMessage::body); }
    QString authenticationResults() const override { return field(&FakeMessage::authenticationResults); }
    void compose() override { outgoing = {}; }
    void setRecipientAddress(const QString &a) override { outgoing.to = a; }
    void setSubject(const QString &s) override { outgoing.subject = s; }
    void setBody(const QString &b) override { outgoing.body = b; }
    // An @ anywhere is enough, so a test makes resolving fail with an address that has none.
    bool resolveRecipient() override { return outgoing.to.contains(QLatin1Char('@')); }
    void send() override { sent.append(outgoing); }

    bool connected = true;
    qint32 session = 0;
    QList<FakeMessage> inbox;
    QList<FakeMessage> list;
    int current = -1;
    int fetches = 0;
    Sent outgoing;
    QList<Sent> sent;
    QStringList calls;

private:
    // Takes a pointer to the member to read, so the getters share one range check. With no valid
    // current message the result is a null string.
    QString field(QString FakeMessage::*member) const
    {
        return current >= 0 && current < list.size() ? list[current].*member : QString();
    }
};

} // namespace testutil
