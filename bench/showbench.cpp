#include "showbench.h"

#include "app/port.h"
#include "app/shownfieldtext.h"
#include "util/fakes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace bench {

namespace {

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Everything the event loop has to do now, the window painted.
void settle(QWidget &window)
{
    window.repaint();
    QCoreApplication::processEvents();
}

// `size` characters in lines of `lineLength` (0: one line), with NUL bytes or without.
QString hugeText(qsizetype size, bool withNul, qsizetype lineLength)
{
    QString text;
    text.reserve(size);
    for (qsizetype i = 0; i < size; ++i) {
        if (lineLength > 0 && i % (lineLength + 1) == lineLength)
            text.append(QLatin1Char('\n'));
        else if (withNul && i % 7 == 3)
            text.append(QChar(0));
        else
            text.append(QChar(char16_t(u'a' + i % 26)));
    }
    return text;
}

ShowFigures measure(const QString &what, const QString &subject, const QString &body)
{
    testutil::RecordingLink link;
    testutil::FakeMailFacility mail;
    mail.connected = true;
    app::PortParts parts;
    parts.link = &link;
    parts.mail = &mail;
    parts.pause = [](int) {};
    parts.endProgram = [] {};
    app::Port port(std::move(parts), app::PortTimings{0, 1000000, 1000000});
    port.load();
    port.Timer1->stop();
    port.Timer2->stop();
    port.show();
    [[maybe_unused]] const bool exposed = QTest::qWaitForWindowExposed(&port);
    settle(port);

    ShowFigures figures;
    figures.what = what;
    mail.inbox.append({QStringLiteral("panel@example.org"), subject, QStringLiteral("boss@example.org"), body, {}});
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(port.Timer1, "timeout");
    settle(port);
    figures.showMs = msSince(timer);
    const QString message = port.Text4->toPlainText();
    figures.shownChars = std::max(port.Text2->text().size(), message.size());
    const QString marker = QStringLiteral("[... cut:");
    figures.cutSaid = port.Text2->text().contains(marker) || message.contains(marker);

    std::vector<double> clicks;
    for (int i = 0; i < 10; ++i) {
        const qsizetype before = link.written.size();
        timer.restart();
        QTest::mouseClick(port.Check2, Qt::LeftButton);
        settle(port);
        if (link.written.size() == before + 1)
            clicks.push_back(msSince(timer));
    }
    std::sort(clicks.begin(), clicks.end());
    if (!clicks.empty()) {
        figures.clickP50Ms = clicks[clicks.size() / 2];
        figures.clickMaxMs = clicks.back();
    }

    // The same again, a character changed, and a click waiting behind the tick.
    mail.inbox.append({QStringLiteral("panel@example.org"), subject + QLatin1Char('!'),
                       QStringLiteral("boss@example.org"), QLatin1Char('!') + body, {}});
    const qsizetype before = link.written.size();
    timer.restart();
    QMetaObject::invokeMethod(port.Timer1, "timeout", Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        &port, [&port] { QTest::mouseClick(port.Check2, Qt::LeftButton); }, Qt::QueuedConnection);
    QElapsedTimer waited;
    waited.start();
    while (link.written.size() == before && waited.elapsed() < 10000)
        QCoreApplication::processEvents();
    figures.clickDuringMs = msSince(timer);
    return figures;
}

} // namespace

std::vector<ShowFigures> measureHugeShowing()
{
    const qsizetype mib = 1024 * 1024;
    std::vector<ShowFigures> rows;
    const QString subject = QStringLiteral("report");
    rows.push_back(measure(QStringLiteral("a body of 1 MiB in lines of 80"), subject, hugeText(mib, false, 80)));
    rows.push_back(measure(QStringLiteral("a body of 1 MiB on one line"), subject, hugeText(mib, false, 0)));
    rows.push_back(measure(QStringLiteral("a body of 1 MiB on one line, NUL bytes"), subject, hugeText(mib, true, 0)));
    rows.push_back(measure(QStringLiteral("a body of 1 MiB of NUL bytes"), subject, QString(mib, QChar(0))));
    // What the field may hold at most: every line as long as it may be.
    rows.push_back(measure(QStringLiteral("a body of 1 MiB in lines of %1, NUL bytes").arg(app::kShownLineLimit),
                           subject, hugeText(mib, true, app::kShownLineLimit)));
    rows.push_back(measure(QStringLiteral("a subject of 100,000 characters"), hugeText(100000, false, 0),
                           QStringLiteral("text")));
    return rows;
}

} // namespace bench
