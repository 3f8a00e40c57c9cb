/*
 * Drives DeviceSwitches through real buttons and lamps and a recording link, and checks the
 * caption, the lamp colour and the codes that follow from a change. Each test builds its own Panel
 * and calls reset() to bring the four devices to off before it compares. Turning devices 1 to 4 on
 * writes a to d, and turning them off writes 1 to 4. Writes happen inside the call under test, so
 * the results are compared right after it, with no waiting.
 */
#include "switching/deviceswitches.h"
#include "switching/lamp.h"
#include "switching/seriallink.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <functional>

using namespace switching;

namespace {

class RecordingLink : public SerialLink {
public:
    void open() override {}
    void writeCode(char code) override
    {
        // The hook runs before the code is appended, so a test can look at the panel at the moment
        // of the write. Calling an empty std::function would throw, hence the check.
        if (onWrite)
            onWrite();
        written.append(code);
    }
    QString problem() const override { return {}; }
    QByteArray written;
    std::function<void()> onWrite;
};

struct Panel {
    Panel()
    {
        // Devices count from 1 and the arrays from 0, so device 2 is buttons[1] and lamps[1]. The
        // window is the parent of both and deletes them.
        for (int i = 0; i < kDeviceCount; ++i) {
            buttons[i] = new QPushButton(QStringLiteral("Device %1").arg(i + 1), &window);
            lamps[i] = new Lamp(&window);
        }
        switches = std::make_unique<DeviceSwitches>(
            std::array<QAbstractButton *, 4>{buttons[0], buttons[1], buttons[2], buttons[3]}, lamps,
            link);
    }
    // Joins the captions in device order, as in Device1 On|Device2 Off and so on, so that one
    // comparison covers the whole panel.
    QString captions() const
    {
        QStringList list;
        for (int d = 1; d <= kDeviceCount; ++d)
            list << switches->caption(d);
        return list.join(QLatin1Char('|'));
    }
    // The order matters: members are destroyed in reverse, so switches goes first, while the link,
    // lamps and buttons it was given still exist.
    QWidget window;
    std::array<QPushButton *, kDeviceCount> buttons{};
    std::array<Lamp *, kDeviceCount> lamps{};
    RecordingLink link;
    std::unique_ptr<DeviceSwitches> switches;
};

} // namespace

class tst_DeviceSwitches : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clickTogglesCaptionLampAndCode();
    void groups_data();
    void groups();
    void resetWritesNothing();
    void captionAndLampChangeBeforeCodeIsWritten();
};

void tst_DeviceSwitches::clickTogglesCaptionLampAndCode()
{
    Panel panel;
    panel.switches->reset();
    QTest::mouseClick(panel.buttons[1], Qt::LeftButton);
    QCOMPARE(panel.switches->caption(2), QStringLiteral("Device2 On"));
    QCOMPARE(panel.lamps[1]->color(), QColor(0x00, 0xFF, 0x00));
    QVERIFY(panel.buttons[1]->isDown() || panel.buttons[1]->isChecked());
    QCOMPARE(panel.link.written, QByteArray("b"));

    // The second click must undo the first. The link keeps both codes, so b becomes b2.
    QTest::mouseClick(panel.buttons[1], Qt::LeftButton);
    QCOMPARE(panel.switches->caption(2), QStringLiteral("Device2 Off"));
    QCOMPARE(panel.lamps[1]->color(), QColor(0x80, 0x80, 0x80));
    QCOMPARE(panel.link.written, QByteArray("b2"));
}

// Only a device that really changes writes a code: with 1 and 3 already on, all on writes bd,
// while the captions end up the same as from all off.
void tst_DeviceSwitches::groups_data()
{
    QTest::addColumn<QList<int>>("initiallyOn");
    QTest::addColumn<bool>("allOn");
    QTest::addColumn<QByteArray>("codes");
    QTest::addColumn<QString>("captions");

    QTest::newRow("all on from off") << QList<int>{} << true << QByteArray("abcd")
                                     << "Device1 On|Device2 On|Device3 On|Device4 On";
    QTest::newRow("all on skips 1 and 3") << QList<int>{1, 3} << true << QByteArray("bd")
                                          << "Device1 On|Device2 On|Device3 On|Device4 On";
    QTest::newRow("all on again writes nothing") << QList<int>{1, 2, 3, 4} << true << QByteArray()
                                                 << "Device1 On|Device2 On|Device3 On|Device4 On";
    QTest::newRow("all off with only 4 on") << QList<int>{4} << false << QByteArray("4")
                                            << "Device1 Off|Device2 Off|Device3 Off|Device4 Off";
    QTest::newRow("all off in device order") << QList<int>{1, 2, 3, 4} << false
                                             << QByteArray("1234")
                                             << "Device1 Off|Device2 Off|Device3 Off|Device4 Off";
}

void tst_DeviceSwitches::groups()
{
    QFETCH(QList<int>, initiallyOn);
    QFETCH(bool, allOn);
    QFETCH(QByteArray, codes);
    QFETCH(QString, captions);

    Panel panel;
    panel.switches->reset();
    for (int device : initiallyOn)
        panel.switches->setDevice(device, true);
    // setDevice() has written codes of its own, ac for devices 1 and 3. They are dropped so that
    // only those of the group call are compared.
    panel.link.written.clear();
    allOn ? panel.switches->allOn() : panel.switches->allOff();
    QCOMPARE(panel.link.written, codes);
    QCOMPARE(panel.captions(), captions);
}

void tst_DeviceSwitches::resetWritesNothing()
{
    Panel panel;
    // Until reset() the captions are the buttons' own texts, with a space before the number.
    QCOMPARE(panel.captions(), QStringLiteral("Device 1|Device 2|Device 3|Device 4"));
    panel.switches->reset();
    QCOMPARE(panel.captions(), QStringLiteral("Device1 Off|Device2 Off|Device3 Off|Device4 Off"));
    QVERIFY(panel.link.written.isEmpty());
    for (Lamp *lamp : panel.lamps)
        QCOMPARE(lamp->color(), QColor(0x80, 0x80, 0x80));
}

void tst_DeviceSwitches::captionAndLampChangeBeforeCodeIsWritten()
{
    Panel panel;
    panel.switches->reset();
    QString captionAtWrite;
    QColor lampAtWrite;
    // The hook only copies what it sees. A failing QCOMPARE returns from the function it stands
    // in, which here would be just the lambda, so the comparisons come after setDevice().
    panel.link.onWrite = [&] {
        captionAtWrite = panel.switches->caption(3);
        lampAtWrite = panel.lamps[2]->color();
    };
    panel.switches->setDevice(3, true);
    QCOMPARE(panel.link.written, QByteArray("c"));
    QCOMPARE(captionAtWrite, QStringLiteral("Device3 On"));
    QCOMPARE(lampAtWrite, QColor(0x00, 0xFF, 0x00));
}

// The widgets in Panel need a QApplication, which this main creates.
QTEST_MAIN(tst_DeviceSwitches)
#include "tst_deviceswitches.moc"
