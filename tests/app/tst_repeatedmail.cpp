// A mail whose text is what the fields already hold: a new mail commands
// once, as the walk first shows it; a message shown again runs nothing.
// Driven through the window's own controls against an in-memory inbox.

#include "app/port.h"
#include "util/fakes.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace app;
using testutil::FakeMailFacility;
using testutil::FakeMessage;
using testutil::RecordingLink;

namespace {

const QString kOperator = QStringLiteral("boss@example.org");
const QString kStranger = QStringLiteral("eve@example.net");

// "from: subject / body"; "op" and "eve" for the operator and the stranger.
FakeMessage mailOf(const QString &written)
{
    const QString from = written.section(QStringLiteral(": "), 0, 0);
    const QString text = written.section(QStringLiteral(": "), 1);
    return {QStringLiteral("panel@example.org"), text.section(QStringLiteral(" / "), 0, 0),
            from == QLatin1String("op") ? kOperator : kStranger, text.section(QStringLiteral(" / "), 1), {}};
}

// Ticks by hand; the operator is the one allowed sender and the recipient.
struct Panel {
    explicit Panel(const QStringList &inbox)
    {
        for (const QString &written : inbox)
            mail.inbox.append(mailOf(written));
        mail.connected = true;
        PortParts parts;
        parts.link = &link;
        parts.mail = &mail;
        parts.acknowledgmentRecipient = kOperator;
        parts.senders = commands::SenderPolicy(std::nullopt, kOperator);
        parts.pause = [](int) {};
        parts.endProgram = [] {};
        port = std::make_unique<Port>(std::move(parts));
        port->load();
        port->Timer1->stop();
        port->Timer2->stop();
    }
    // "tick", "click N" (a hand or a script: the bus clicks the same switch),
    // "all off", "deliver " and a message, "delete the first".
    void step(const QString &what)
    {
        if (what.startsWith(QLatin1String("deliver ")))
            mail.inbox.append(mailOf(what.mid(8)));
        else if (what == QLatin1String("delete the first"))
            mail.inbox.removeFirst();
        else if (what == QLatin1String("tick"))
            QMetaObject::invokeMethod(port->Timer1, "timeout");
        else if (what == QLatin1String("all off"))
            port->Command2->click();
        else
            std::array{port->Check1, port->Check2, port->Check3, port->Check4}[what.back().digitValue() - 1]->click();
    }

    RecordingLink link;
    FakeMailFacility mail;
    std::unique_ptr<Port> port;
};

} // namespace

class tst_RepeatedMail : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void repeats_data();
    void repeats();
};

void tst_RepeatedMail::repeats_data()
{
    QTest::addColumn<QStringList>("inbox");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("codes");  // written at start-up and each step, '.' for nothing
    QTest::addColumn<QList<int>>("acknowledgments"); // mailed in all, after start-up and each step

    const QStringList twice{"op: device2 on / thanks", "op: device2 on / thanks"};
    // Message 0 again at the first tick, a click, then the same command mailed again.
    QTest::newRow("same command after a click") << twice << QStringList{"tick", "click 2", "tick"}
                                                << QByteArray("b.2b") << QList<int>{0, 0, 0, 0};
    QTest::newRow("same command after ALL OFF") << twice << QStringList{"tick", "all off", "tick"}
                                                << QByteArray("b.2b") << QList<int>{0, 0, 0, 0};
    QTest::newRow("click before the first tick: the tick shows message 0 again")
        << twice << QStringList{"click 2", "tick", "tick"} << QByteArray("b2.b") << QList<int>{0, 0, 0, 0};
    QTest::newRow("caught up: a tick shows nothing") << QStringList{"op: device2 on / thanks"}
                                                     << QStringList{"tick", "click 2", "tick", "tick"}
                                                     << QByteArray("b.2..") << QList<int>{0, 0, 0, 0, 0};
    QTest::newRow("mailed again once caught up")
        << QStringList{"op: device2 on / thanks"}
        << QStringList{"tick", "click 2", "tick", "deliver op: device2 on / thanks", "tick", "tick"}
        << QByteArray("b.2..b.") << QList<int>{0, 0, 0, 0, 0, 0, 0};
    // Fewer messages than walked: the walk's indexes now name other messages.
    QTest::newRow("mailed again after a deletion")
        << QStringList{"op: device2 on / thanks"}
        << QStringList{"tick", "click 2", "delete the first", "tick", "deliver op: device2 on / thanks", "tick"}
        << QByteArray("b.2...b") << QList<int>{0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("a stranger's repeat") << QStringList{"op: device2 on / thanks", "eve: device2 on / thanks"}
                                         << QStringList{"tick", "click 2", "tick"} << QByteArray("b.2.")
                                         << QList<int>{0, 0, 0, 0};
    QTest::newRow("the operator repeats a stranger's")
        << QStringList{"eve: device2 on / thanks", "op: device2 on / thanks"} << QStringList{"tick", "tick"}
        << QByteArray("..b") << QList<int>{0, 0, 0};
    // The subject's change ran the interpreter while the body field still
    // held the stranger's text; the operator's body commands once shown whole.
    QTest::newRow("the operator's body repeats a stranger's")
        << QStringList{"eve: hello / device3 on", "op: hi / device3 on"} << QStringList{"tick", "tick"}
        << QByteArray("..c") << QList<int>{0, 0, 0};
    // The status sequence empties the fields: the next status changes them.
    QTest::newRow("status twice") << QStringList{"op: status / ", "op: status / "} << QStringList{"tick", "tick"}
                                  << QByteArray("...") << QList<int>{2, 4, 6};
    QTest::newRow("status twice, a body") << QStringList{"op: status / anything", "op: status / anything"}
                                          << QStringList{"tick", "tick"} << QByteArray("...") << QList<int>{2, 4, 6};
    QTest::newRow("status after a stranger's") << QStringList{"eve: status / ", "op: status / "}
                                               << QStringList{"tick", "tick"} << QByteArray("...")
                                               << QList<int>{0, 0, 2};
    QTest::newRow("a stranger's status after a stranger's")
        << QStringList{"eve: status / ", "eve: status / "} << QStringList{"tick", "tick"} << QByteArray("...")
        << QList<int>{0, 0, 0};
}

void tst_RepeatedMail::repeats()
{
    QFETCH(QStringList, inbox);
    QFETCH(QStringList, steps);
    QFETCH(QList<int>, acknowledgments);
    Panel panel(inbox);
    QByteArray codes;
    QList<int> mailed;
    const auto note = [&](qsizetype before) {
        const QByteArray added = panel.link.written.mid(before);
        codes += added.isEmpty() ? QByteArray(".") : added;
        mailed << int(panel.mail.sent.size());
    };
    note(0);
    for (const QString &step : steps) {
        const qsizetype before = panel.link.written.size();
        panel.step(step);
        note(before);
    }
    QTEST(codes, "codes");
    QCOMPARE(mailed, acknowledgments);
}

QTEST_MAIN(tst_RepeatedMail)
#include "tst_repeatedmail.moc"
