// The main window as a screen reader and a keyboard user meet it, through
// Qt's accessibility interfaces (what its AT-SPI bridge reads).

#include "app/port.h"
#include "switching/lamp.h"
#include "util/fakes.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace app;

namespace {

struct Fixture {
    Fixture()
    {
        PortParts parts;
        parts.link = &link;
        parts.mail = &mail;
        parts.pause = [](int) {};
        parts.endProgram = [] {};
        port = std::make_unique<Port>(std::move(parts));
    }
    QAccessibleInterface *interfaceOf(const char *name) const
    {
        auto *control = port->findChild<QWidget *>(QString::fromLatin1(name));
        return control ? QAccessible::queryAccessibleInterface(control) : nullptr;
    }
    testutil::RecordingLink link;
    testutil::FakeMailFacility mail;
    std::unique_ptr<Port> port;
};

} // namespace

class tst_Accessibility : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void mainWindowIsAFrame();
    void controlNames_data();
    void controlNames();
    void lampNameFollowsItsState();
    void tabGoesRoundTheWindow_data();
    void tabGoesRoundTheWindow();
};

void tst_Accessibility::mainWindowIsAFrame()
{
    Fixture f;
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(f.port.get());
    QVERIFY(window);
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), QStringLiteral("Dovrask"));
}

void tst_Accessibility::controlNames_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    const auto row = [](const char *control, QAccessible::Role role, const char *name) {
        QTest::newRow(control) << QString::fromLatin1(control) << int(role) << QString::fromLatin1(name);
    };
    row("Text1", QAccessible::EditableText, "to");
    row("Text2", QAccessible::EditableText, "subject");
    row("Text3", QAccessible::EditableText, "from");
    row("Text4", QAccessible::EditableText, "message");
    row("Text5", QAccessible::EditableText, "status");
    row("Shape1", QAccessible::Graphic, "Device 1 lamp, off");
    row("Shape2", QAccessible::Graphic, "Device 2 lamp, off");
    row("Shape3", QAccessible::Graphic, "Device 3 lamp, off");
    row("Shape4", QAccessible::Graphic, "Device 4 lamp, off");
    row("Check1", QAccessible::CheckBox, "Device 1");
    row("chksend", QAccessible::CheckBox, "send");
    row("Command5", QAccessible::Button, "close");
}

void tst_Accessibility::controlNames()
{
    QFETCH(QString, control);
    QFETCH(int, role);
    QFETCH(QString, name);
    Fixture f;
    QAccessibleInterface *interface = f.interfaceOf(qPrintable(control));
    QVERIFY(interface);
    QCOMPARE(interface->role(), QAccessible::Role(role));
    QCOMPARE(interface->text(QAccessible::Name), name);
    // A field's label says what it labels, as the bridge tells a reader.
    if (control.startsWith(QLatin1String("Text")) && control != QLatin1String("Text5")) {
        const auto labels = interface->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.constFirst().first->text(QAccessible::Name), name);
    }
}

void tst_Accessibility::lampNameFollowsItsState()
{
    Fixture f;
    f.port->load();
    f.port->Check2->click();
    QCOMPARE(f.interfaceOf("Shape2")->text(QAccessible::Name), QStringLiteral("Device 2 lamp, on"));
    QCOMPARE(f.interfaceOf("Shape1")->text(QAccessible::Name), QStringLiteral("Device 1 lamp, off"));
    f.port->Command2->click(); // ALL OFF
    QCOMPARE(f.interfaceOf("Shape2")->text(QAccessible::Name), QStringLiteral("Device 2 lamp, off"));
    f.port->Command1->click(); // ALL ON
    for (const char *lamp : {"Shape1", "Shape2", "Shape3", "Shape4"})
        QVERIFY2(f.interfaceOf(lamp)->text(QAccessible::Name).endsWith(QLatin1String(", on")), lamp);
}

void tst_Accessibility::tabGoesRoundTheWindow_data()
{
    QTest::addColumn<bool>("forward");
    QTest::newRow("Tab") << true;
    QTest::newRow("Shift+Tab") << false;
}

// Every control that takes focus is reached once, the message field types no
// tab, and the round ends where it began.
void tst_Accessibility::tabGoesRoundTheWindow()
{
    QFETCH(bool, forward);
    Fixture f;
    Port &port = *f.port;
    port.show();
    QVERIFY(QTest::qWaitForWindowActive(&port));
    const QStringList order{"Check1", "Check2", "Check3", "Check4", "Command1", "Command2", "Command3", "Command4",
                            "chksend", "Text1", "Text2", "Text3", "Command5", "Text4", "Text5"};
    port.Check1->setFocus(Qt::TabFocusReason);
    QStringList visited{QApplication::focusWidget()->objectName()};
    for (qsizetype step = 0; step < order.size(); ++step) {
        QWidget *focused = QApplication::focusWidget();
        QVERIFY(focused);
        QTest::keyClick(focused, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        QVERIFY(QApplication::focusWidget());
        visited << QApplication::focusWidget()->objectName();
    }
    QStringList expected = order;
    if (!forward)
        std::reverse(expected.begin() + 1, expected.end());
    expected << QStringLiteral("Check1");
    QCOMPARE(visited, expected);
    QCOMPARE(port.Text4->toPlainText(), QString());
}

QTEST_MAIN(tst_Accessibility)
#include "tst_accessibility.moc"
