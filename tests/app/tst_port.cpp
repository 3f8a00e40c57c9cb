#include "app/frmabout.h"
#include "app/port.h"
#include "switching/lamp.h"
#include "util/fakes.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace app;
using testutil::RecordingLink;

namespace {

struct Fixture {
    // operatorAddress: the one sender who may command; none by default.
    explicit Fixture(PortTimings timings = {}, const QString &operatorAddress = QString())
    {
        PortParts parts;
        parts.link = &link;
        parts.mail = &mail;
        parts.senders = commands::SenderPolicy(std::nullopt, operatorAddress);
        parts.pause = [this](int ms) { events << QStringLiteral("pause %1").arg(ms); };
        parts.endProgram = [this] { ++ended; };
        link.onOpen = [this] { events << QStringLiteral("open"); };
        port = std::make_unique<Port>(std::move(parts), timings);
    }
    RecordingLink link;
    testutil::FakeMailFacility mail;
    QStringList events;
    int ended = 0;
    std::unique_ptr<Port> port;
};

// Answers the next modal box with `button` once it is shown.
void answerModal(QMessageBox::StandardButton button, QString *text = nullptr,
                 QMessageBox::Icon *icon = nullptr)
{
    // Call this before the click that opens the box: the click does not return until the box is
    // closed, and the queued timer fires in the box's own event loop. The pointers are copied, so
    // what they point to must live until then.
    QTimer::singleShot(0, qApp, [=] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        // Title and text are joined with '|' so that one comparison covers both; they are read
        // before the click, while the box is still open.
        if (text)
            *text = box->windowTitle() + QLatin1Char('|') + box->text();
        if (icon)
            *icon = box->icon();
        box->button(button)->click();
    });
}

} // namespace

class tst_Port : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void window();
    void layout_data();
    void layout();
    void membersHoldTheControls();
    void fonts_data();
    void fonts();
    void startUp();
    void exit_data();
    void exit();
    void aboutShowsOneWindowAndKeepsTheProgramRunning();
    void aboutWindow();
    void mailFieldsShownCut_data();
    void mailFieldsShownCut();
    void cutSubjectShownAgainRunsNothing();
};

void tst_Port::initTestCase()
{
    // Has to come before the first window is built. Without it the family found for the old font
    // name would depend on the machine.
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));
}

void tst_Port::window()
{
    Fixture f;
    Port &port = *f.port;
    QCOMPARE(port.objectName(), QStringLiteral("Port"));
    QCOMPARE(port.windowTitle(), QStringLiteral("Dovrask"));
    QCOMPARE(port.geometry(), QRect(107, 113, 970, 567));
    // Equal limits are what make the window a fixed size.
    QCOMPARE(port.minimumSize(), port.maximumSize());
    const Qt::WindowFlags flags = port.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!port.windowIcon().isNull());
    auto *picture = port.findChild<QLabel *>(QStringLiteral("Picture"));
    QVERIFY(picture);
    QCOMPARE(picture->geometry(), QRect(0, 0, 16, 16));
    QCOMPARE(picture->pixmap().size(), QSize(16, 16));
}

void tst_Port::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("checkable"); // buttons only
    // Uses the control's name as the row name too, so a failure says which control is off.
    const auto row = [](const char *name, const char *text, QRect geometry, bool checkable = false) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(text) << geometry << checkable;
    };
    // Pixels as the window shows them: the layout's twips / 15.
    row("Shape1", "", QRect(128, 24, 33, 33));
    row("Shape2", "", QRect(312, 24, 33, 33));
    row("Shape3", "", QRect(496, 24, 33, 33));
    row("Shape4", "", QRect(664, 24, 33, 33));
    row("Check1", "Device 1", QRect(96, 72, 97, 49), true);
    row("Check2", "Device 2", QRect(280, 72, 97, 49), true);
    row("Check3", "Device 3", QRect(464, 72, 97, 49), true);
    row("Check4", "Device 4", QRect(640, 72, 97, 49), true);
    row("Command1", "ALL ON", QRect(80, 160, 121, 57));
    row("Command2", "ALL OFF", QRect(200, 160, 121, 57));
    row("Command3", "EXIT", QRect(360, 160, 121, 57));
    row("Command4", "ABOUT", QRect(480, 160, 121, 57));
    row("chksend", "send", QRect(696, 168, 81, 33), true);
    row("Label1", "to", QRect(264, 240, 81, 25));
    row("Text1", "", QRect(360, 240, 265, 25));
    row("Label2", "subject", QRect(264, 288, 81, 17));
    row("Text2", "", QRect(360, 280, 265, 25));
    row("Label3", "from", QRect(264, 328, 81, 17));
    row("Text3", "", QRect(360, 320, 265, 25));
    row("Command5", "close", QRect(704, 328, 81, 33));
    row("Label4", "message", QRect(80, 352, 81, 17));
    row("Text4", "", QRect(80, 376, 705, 129));
    // The status line is the one text field that starts out filled.
    row("Text5", "status", QRect(80, 520, 705, 33));
}

void tst_Port::layout()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    QFETCH(bool, checkable);
    Fixture f;
    // The search goes through all levels, and a count of exactly one catches a missing control as
    // well as two sharing a name. It also guards first(), which must not be called on an empty
    // list.
    const QList<QWidget *> found = f.port->findChildren<QWidget *>(name);
    QCOMPARE(found.size(), 1);
    QWidget *control = found.first();
    QCOMPARE(control->geometry(), geometry);
    // Each kind shows its text through a different call. A widget of none of these four kinds has
    // to be a lamp, so a Check built as a plain check box would fail in the last branch.
    if (auto *button = qobject_cast<QPushButton *>(control)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(button->isCheckable(), checkable);
    } else if (auto *label = qobject_cast<QLabel *>(control))
        QCOMPARE(label->text(), text);
    else if (auto *line = qobject_cast<QLineEdit *>(control))
        QCOMPARE(line->text(), text);
    else if (auto *box = qobject_cast<QPlainTextEdit *>(control))
        QCOMPARE(box->toPlainText(), text);
    else
        QVERIFY(qobject_cast<switching::Lamp *>(control));
}

// layout() finds controls by object name, while other code may go through the members; this ties
// the two together, so Check1 cannot point at the widget named "Check2".
void tst_Port::membersHoldTheControls()
{
    Fixture f;
    Port &p = *f.port;
    const QList<std::pair<const char *, QWidget *>> members{
        {"Shape1", p.Shape1}, {"Shape2", p.Shape2}, {"Shape3", p.Shape3}, {"Shape4", p.Shape4},
        {"Check1", p.Check1}, {"Check2", p.Check2}, {"Check3", p.Check3}, {"Check4", p.Check4},
        {"Command1", p.Command1}, {"Command2", p.Command2}, {"Command3", p.Command3},
        {"Command4", p.Command4}, {"Command5", p.Command5}, {"chksend", p.chksend},
        {"Label1", p.Label1}, {"Label2", p.Label2}, {"Label3", p.Label3}, {"Label4", p.Label4},
        {"Text1", p.Text1}, {"Text2", p.Text2}, {"Text3", p.Text3}, {"Text4", p.Text4},
        {"Text5", p.Text5},
    };
    for (const auto &[name, member] : members) {
        QVERIFY2(member, name);
        QCOMPARE(member->objectName(), QString::fromLatin1(name));
        // Being direct children is also what makes the rectangles in layout_data() positions
        // within the window itself.
        QCOMPARE(member->parentWidget(), &p);
    }
}

void tst_Port::fonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family");
    QTest::addColumn<qreal>("points");
    for (const char *check : {"Check1", "Check2", "Check3", "Check4"})
        QTest::newRow(check) << check << "Liberation Serif" << 14.25;
    for (const char *command : {"Command1", "Command2", "Command3", "Command4"})
        QTest::newRow(command) << command << "Liberation Sans" << 18.0;
}

void tst_Port::fonts()
{
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(qreal, points);
    Fixture f;
    auto *control = f.port->findChild<QWidget *>(name);
    // QFontInfo reports the font really matched, not the one asked for, so the Liberation fonts
    // must be installed. The size is compared on the request instead, since a matched font may be
    // rounded.
    const QFontInfo info(control->font());
    QCOMPARE(info.family(), family);
    QVERIFY(info.bold());
    QCOMPARE(control->font().pointSizeF(), points);
}

void tst_Port::startUp()
{
    Fixture f;
    Port &port = *f.port;
    // Replaces the fixture's own hook before load() runs, to look at the state at the very moment
    // the port is opened: no polling yet, and the mail already read once.
    f.link.onOpen = [&] {
        f.events << QStringLiteral("open");
        QVERIFY(!port.Timer1->isActive());
        // The inbox's start-up read comes between the pause and opening the port.
        QCOMPARE(f.mail.calls, QStringList({"signOn", "useSession 1"}));
        QCOMPARE(f.mail.fetches, 1);
    };
    // The captions change from "Device 1" to "Device1 Off" in load(), so this has to be read
    // first.
    QCOMPARE(port.Check1->text(), QStringLiteral("Device 1"));
    port.load();
    QCOMPARE(f.events, QStringList({"pause 1000", "open"}));
    QCOMPARE(port.Check1->text(), QStringLiteral("Device1 Off"));
    QCOMPARE(port.Check4->text(), QStringLiteral("Device4 Off"));
    // Start-up shows the devices as off but sends the board nothing.
    QVERIFY(f.link.written.isEmpty());
    for (switching::Lamp *lamp : {port.Shape1, port.Shape2, port.Shape3, port.Shape4})
        QCOMPARE(lamp->color(), QColor(0x808080));
    QCOMPARE(port.Text5->text(), QStringLiteral("status"));
    QVERIFY(port.Timer1->isActive());
    QCOMPARE(port.Timer1->interval(), 5000);
    QVERIFY(port.Timer2->isActive());
    QCOMPARE(port.Timer2->interval(), 45000);
}

void tst_Port::exit_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("ended");
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << 0;
    QTest::newRow("ok") << int(QMessageBox::Ok) << 1;
}

void tst_Port::exit()
{
    QFETCH(int, answer);
    QFETCH(int, ended);
    Fixture f;
    // Loads first, so that Check2 acts on a started panel and its click sends "b".
    f.port->load();
    f.port->show();
    QTest::mouseClick(f.port->Check2, Qt::LeftButton);
    QString text;
    // Starts with a value the box must not have, so NoIcon below proves the icon was really read.
    QMessageBox::Icon icon = QMessageBox::Warning;
    answerModal(QMessageBox::StandardButton(answer), &text, &icon);
    QTest::mouseClick(f.port->Command3, Qt::LeftButton);
    QCOMPARE(text, QStringLiteral("Dovrask|Do you want to Exit"));
    QCOMPARE(icon, QMessageBox::NoIcon);
    QCOMPARE(f.ended, ended);
    // Neither answer switches anything: device 2 stays on, and "b" from the earlier click is still
    // all that was written.
    QCOMPARE(f.port->Check2->text(), QStringLiteral("Device2 On"));
    QCOMPARE(f.link.written, QByteArray("b"));
    QVERIFY(f.port->isVisible());
}

void tst_Port::aboutShowsOneWindowAndKeepsTheProgramRunning()
{
    Fixture f;
    f.port->show();
    QTest::mouseClick(f.port->Command4, Qt::LeftButton);
    QTest::mouseClick(f.port->Command4, Qt::LeftButton);
    const auto abouts = [] {
        int n = 0;
        // Adds the comparison as 0 or 1. The count runs over top-level windows, where a second
        // About would show up even if about() returned only one.
        for (QWidget *w : QApplication::topLevelWidgets())
            n += w->objectName() == QLatin1String("frmAbout");
        return n;
    };
    QCOMPARE(abouts(), 1);
    // Turns null by itself when the window is deleted, which the check after the event loop relies
    // on.
    QPointer<FrmAbout> about = f.port->about();
    QVERIFY(about && about->isVisible());

    // The program ends when its last window closes: not while About is open.
    bool runningAfterPortClosed = false;
    // The main window closes first and About 200 ms later. Were the program to end with the main
    // window, exec() would return before the second timer and the flag would stay false.
    QTimer::singleShot(0, qApp, [&] { f.port->close(); });
    QTimer::singleShot(200, qApp, [&] {
        runningAfterPortClosed = true;
        about->close(); // its close box
    });
    QTimer watchdog;
    // If nothing ends the loop within ten seconds, it ends with 1 and fails the comparison with 0,
    // where it would otherwise hang.
    watchdog.callOnTimeout(qApp, [] { QCoreApplication::exit(1); });
    watchdog.start(10000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(runningAfterPortClosed);
    // Deletion may wait for the event loop, so this keeps trying for a while.
    QTRY_VERIFY(about.isNull());

    // After the old window is gone another click must build a new one, not reuse a stale pointer.
    f.port->show();
    QTest::mouseClick(f.port->Command4, Qt::LeftButton);
    QVERIFY(f.port->about());
    QCOMPARE(abouts(), 1);
}

void tst_Port::aboutWindow()
{
    FrmAbout about;
    QCOMPARE(about.windowTitle(), QStringLiteral("Dovrask"));
    QCOMPARE(about.geometry(), QRect(156, 129, 476, 349));
    QVERIFY(about.windowFlags() & Qt::Tool);
    QVERIFY(!(about.windowFlags() & Qt::WindowMinMaxButtonsHint));
    const auto label = [&](const char *name) {
        return about.findChild<QLabel *>(QLatin1String(name));
    };
    QCOMPARE(label("lblTitle_0")->text(), QStringLiteral("Dovrask"));
    QCOMPARE(label("lblTitle_1")->text(), QStringLiteral("Control System"));
    QCOMPARE(label("lblTitle_1")->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QCOMPARE(QFontInfo(label("lblTitle_0")->font()).family(), QStringLiteral("Liberation Sans"));
    QCOMPARE(label("Label3")->text(), QStringLiteral("Names:"));
    QCOMPARE(QFontInfo(label("Label3")->font()).family(), QStringLiteral("Liberation Sans"));
    const QStringList names = FrmAbout::authorNames();
    QVERIFY(!names.isEmpty());
    // value() gives an empty string past the end, so with fewer than three names the remaining
    // labels are expected to be empty.
    QCOMPARE(label("Label1")->text(), names.value(0));
    QCOMPARE(label("Label2")->text(), names.value(1));
    QCOMPARE(label("Label4")->text(), names.value(2));

    // The two lines: white 2 px at y 164, grey 1 px at y 256.
    about.resize(about.size());
    // The window need not be shown for this. The picture is scaled by the device pixel ratio, so
    // the two points below hold at a ratio of 1.
    const QImage image = about.grab().toImage();
    QCOMPARE(image.pixelColor(300, 164), QColor(Qt::white));
    QCOMPARE(image.pixelColor(420, 256), QColor(0x80, 0x80, 0x80));
}

namespace {

const qsizetype kMiB = 1024 * 1024;
const QString kOperator = QStringLiteral("boss@example.org");

QString cut(qsizetype characters)
{
    return QStringLiteral("[... cut: %1 more characters]").arg(characters);
}

// `size` characters in lines of `lineLength` (0: one line), every seventh a NUL if asked.
QString textOf(qsizetype size, qsizetype lineLength = 0, bool withNul = false)
{
    QString text(size, QLatin1Char('x'));
    for (qsizetype i = 0; i < size; ++i) {
        if (lineLength > 0 && i % (lineLength + 1) == lineLength)
            text[i] = QLatin1Char('\n');
        else if (withNul && i % 7 == 3)
            text[i] = QChar(0);
    }
    return text;
}

} // namespace

void tst_Port::mailFieldsShownCut_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("subjectShown");
    QTest::addColumn<QString>("bodyShown");
    // A line of the message field shows 2,048 characters, the field 64 KiB,
    // a line edit 2,048; what is cut is said where it was.
    const QString line = textOf(kMiB);
    QTest::newRow("1 MiB on one line") << "report" << line << "report" << line.left(2048) + ' ' + cut(kMiB - 2048);
    const QString withNul = textOf(kMiB, 0, true);
    QTest::newRow("1 MiB on one line, NUL bytes")
        << "report" << withNul << "report" << withNul.left(2048) + ' ' + cut(kMiB - 2048);
    QTest::newRow("1 MiB of NUL bytes") << "report" << QString(kMiB, QChar(0)) << "report"
                                        << QString(2048, QChar(0)) + ' ' + cut(kMiB - 2048);
    const QString lines = textOf(kMiB, 80);
    QTest::newRow("1 MiB in lines of 80") << "report" << lines << "report"
                                          << lines.left(64 * 1024) + ' ' + cut(kMiB - 64 * 1024);
    const QString longLines = textOf(3 * 3001 - 1, 3000);
    const QString cutLine = textOf(2048) + ' ' + cut(3000 - 2048);
    QTest::newRow("each long line cut") << "report" << longLines << "report"
                                        << cutLine + '\n' + cutLine + '\n' + cutLine;
    QTest::newRow("lines at the limits") << "report" << textOf(64 * 1024 - 1, 2048) << "report"
                                         << textOf(64 * 1024 - 1, 2048);
    const QString pair = QString::fromUtf8("\xf0\x9f\x98\x80"); // one character, two UTF-16 units
    QTest::newRow("a pair across the cut")
        << "report" << textOf(2047) + pair + textOf(100) << "report" << textOf(2047) + ' ' + cut(102);
    const QString subject = textOf(100000);
    QTest::newRow("a subject of 100,000") << subject << "text" << subject.left(2048) + ' ' + cut(100000 - 2048)
                                          << "text";
    QTest::newRow("a command after a long subject")
        << textOf(3000) + "device1 on" << "" << textOf(2048) + ' ' + cut(3000 - 2048 + 10) << "";
}

// Whatever a message holds, its fields show a bounded text and say what
// was cut; commands stay exact texts.
void tst_Port::mailFieldsShownCut()
{
    QFETCH(QString, subject);
    QFETCH(QString, body);
    Fixture f({}, kOperator);
    f.mail.inbox.append({QStringLiteral("panel@example.org"), subject, kOperator, body, {}});
    f.port->load();
    f.port->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.port.get()));
    QTEST(f.port->Text2->text(), "subjectShown");
    QTEST(f.port->Text4->toPlainText(), "bodyShown");
    QVERIFY(f.link.written.isEmpty());
    // A command still commands.
    f.mail.inbox.append({QStringLiteral("panel@example.org"), QStringLiteral("device1 on"),
                         kOperator, body, {}});
    QMetaObject::invokeMethod(f.port->Timer1, "timeout");
    QMetaObject::invokeMethod(f.port->Timer1, "timeout");
    QCOMPARE(f.link.written, QByteArray("a"));
}

// The field compares what it shows: the same message shown again is no change.
void tst_Port::cutSubjectShownAgainRunsNothing()
{
    Fixture f({}, kOperator);
    f.mail.inbox.append({QStringLiteral("panel@example.org"), textOf(100000), kOperator,
                         QStringLiteral("device2 on"), {}});
    f.port->load();
    QCOMPARE(f.link.written, QByteArray("b"));
    f.port->Check2->click();
    QMetaObject::invokeMethod(f.port->Timer1, "timeout"); // message 0 again
    QCOMPARE(f.port->messageCounter(), 1);
    QCOMPARE(f.link.written, QByteArray("b2"));
}

// Widgets need a full QApplication, hence not the main function without a GUI.
QTEST_MAIN(tst_Port)
#include "tst_port.moc"
