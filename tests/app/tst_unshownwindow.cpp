// Where nobody can see it, the window is kept unshown and works as shown.

#include "app/frmabout.h"
#include "app/port.h"
#include "app/unshownwindow.h"
#include "util/fakes.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

using namespace app;
using testutil::RecordingLink;

namespace {

struct Fixture {
    Fixture()
    {
        PortParts parts;
        parts.link = &link;
        parts.mail = &mail;
        parts.pause = [](int) {};
        parts.endProgram = [this] { ++ended; };
        port = std::make_unique<Port>(std::move(parts));
    }
    RecordingLink link;
    testutil::FakeMailFacility mail;
    int ended = 0;
    std::unique_ptr<Port> port;
};

// Answers the next modal box with `button` once it is shown.
void answerModal(QMessageBox::StandardButton button)
{
    QTimer::singleShot(0, qApp, [=] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        box->button(button)->click();
    });
}

} // namespace

class tst_UnshownWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void worksAndEndsTheProgram_data();
    void worksAndEndsTheProgram();
};

void tst_UnshownWindow::worksAndEndsTheProgram_data()
{
    QTest::addColumn<bool>("about"); // an About window is open when the window closes
    QTest::addColumn<bool>("closeButton"); // else EXIT is asked first, then the close button
    QTest::newRow("close button") << false << true;
    QTest::newRow("About open, closed after the window") << true << true;
    QTest::newRow("EXIT asked, cancelled") << false << false;
}

void tst_UnshownWindow::worksAndEndsTheProgram()
{
    QFETCH(bool, about);
    QFETCH(bool, closeButton);
    Fixture f;
    // The close button is enabled by mail at start-up.
    f.mail.inbox.append({QStringLiteral("you@example.org"), QStringLiteral("hello"), QStringLiteral("op@example.org"), QString(), QString()});
    f.port->load();
    // Whether the window was closed at each lastWindowClosed: Qt itself tells
    // it, too early, as the About window closes; the last one comes with the window.
    QList<bool> closedAtLastWindowClosed;
    const QMetaObject::Connection told = QObject::connect(qApp, &QGuiApplication::lastWindowClosed, qApp, [&] {
        closedAtLastWindowClosed << f.port->isClosed();
    });
    {
        UnshownWindow unshown(*f.port);
        // Never shown, never painted: no native window, no backing store.
        QVERIFY(!f.port->isVisible());
        QVERIFY(!f.port->windowHandle());
        QVERIFY(!f.port->backingStore());
        f.port->Check2->click();
        QCOMPARE(f.link.written, QByteArray("b"));
        QCOMPARE(f.port->Check2->text(), QStringLiteral("Device2 On"));
        if (!closeButton) {
            answerModal(QMessageBox::Cancel);
            f.port->Command3->click();
            QCOMPARE(f.ended, 0);
        }
        QPointer<FrmAbout> window;
        if (about) {
            f.port->Command4->click();
            window = f.port->about();
            QVERIFY(window && window->isVisible());
        }

        bool runningWithAbout = false;
        QTimer::singleShot(0, qApp, [&] {
            // An About window closed first leaves the program running for this one.
            if (about) {
                window->close();
                QTimer::singleShot(50, qApp, [&] {
                    runningWithAbout = true;
                    f.port->Command5->click();
                });
            } else {
                f.port->Command5->click();
            }
        });
        QTimer watchdog;
        watchdog.callOnTimeout(qApp, [] { QCoreApplication::exit(1); });
        watchdog.start(10000);
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(f.port->isClosed());
        QCOMPARE(runningWithAbout, about);
        QVERIFY(!closedAtLastWindowClosed.isEmpty());
        QVERIFY(closedAtLastWindowClosed.constLast());
        QCOMPARE(closedAtLastWindowClosed.count(true), 1);
        QCOMPARE(f.ended, 0);
    }
    QObject::disconnect(told);
    // Qt's own ending is back for the windows that are shown.
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
}

QTEST_MAIN(tst_UnshownWindow)
#include "tst_unshownwindow.moc"
