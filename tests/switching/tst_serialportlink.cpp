#include "switching/serialportlink.h"
#include "util/pty.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <unistd.h>

using namespace switching;

class tst_SerialPortLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void opensWithTheLineSettings();
    void pseudoTerminalIsSaidToHaveNoModemLines();
    void writesEachCodeAsOneByte();
    void codesBeforeOpeningAreWrittenAtOpening();
    void missingPortIsReportedAndRetried();
    void vanishedPortGetsHeldCodesInOrder();
    void notASerialDevice_data();
    void notASerialDevice();
    void permissionFixNamesTheRightGroup_data();
    void permissionFixNamesTheRightGroup();
};

void tst_SerialPortLink::opensWithTheLineSettings()
{
    testutil::Pty pty;
    QVERIFY(pty.isValid());
    SerialPortLink link(pty.slavePath());
    link.open();
    QVERIFY(link.isOpen());
    QVERIFY(link.problem().isEmpty());
    // The settings are 9600 baud both ways, eight data bits, no parity, one stop bit and hardware
    // flow control. CSIZE is a mask over several bits, so its value is compared with CS8 rather
    // than tested as a flag.
    const termios line = pty.slaveAttributes();
    QCOMPARE(cfgetospeed(&line), speed_t(B9600));
    QCOMPARE(cfgetispeed(&line), speed_t(B9600));
    QCOMPARE(line.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(line.c_cflag & PARENB, tcflag_t(0));
    QCOMPARE(line.c_cflag & CSTOPB, tcflag_t(0));
    QCOMPARE(line.c_cflag & CRTSCTS, tcflag_t(CRTSCTS));
    QCOMPARE(line.c_oflag & OPOST, tcflag_t(0)); // nothing added to the bytes
}

namespace {

QStringList g_serialLog;

void recordSerial(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    if (QByteArrayView(context.category) == "dovrask.serial")
        g_serialLog << text;
}

} // namespace

// What a user trying the panel on socat's pty reads: the reason, not ioctl's words.
void tst_SerialPortLink::pseudoTerminalIsSaidToHaveNoModemLines()
{
    testutil::Pty pty;
    QVERIFY(pty.isValid());
    g_serialLog.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordSerial);
    {
        SerialPortLink link(pty.slavePath());
        link.open();
        QVERIFY(link.isOpen());
        link.writeCode('a');
        QCOMPARE(pty.read(1), QByteArray("a"));
    }
    qInstallMessageHandler(previous);
    const QString line = pty.slavePath() + QStringLiteral(" is a pseudo-terminal: it has no RTS, DTR or CTS lines to set "
                                                          "- the codes are written to it all the same");
    QCOMPARE(g_serialLog.count(line), 1);
    QVERIFY2(!g_serialLog.join(QLatin1Char('\n')).contains(QLatin1String("ioctl")), qPrintable(g_serialLog.join(QLatin1Char('\n'))));
}

void tst_SerialPortLink::writesEachCodeAsOneByte()
{
    testutil::Pty pty;
    SerialPortLink link(pty.slavePath());
    link.open();
    link.writeCode('a');
    QCOMPARE(pty.read(1), QByteArray("a"));
    link.writeCode('1');
    // Both codes are written before either is read, so this also checks their order.
    link.writeCode('d');
    QCOMPARE(pty.read(2), QByteArray("1d"));
    QCOMPARE(pty.read(1, 200), QByteArray()); // no terminator follows
    QVERIFY(link.heldCodes().isEmpty());
}

void tst_SerialPortLink::codesBeforeOpeningAreWrittenAtOpening()
{
    testutil::Pty pty;
    SerialPortLink link(pty.slavePath());
    link.writeCode('b');
    link.writeCode('2');
    QCOMPARE(pty.read(1, 200), QByteArray());
    // Opening alone has to send the held codes, as no later writeCode() pushes them out.
    link.open();
    QCOMPARE(pty.read(2), QByteArray("b2"));
}

void tst_SerialPortLink::missingPortIsReportedAndRetried()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ttyBoard"));
    SerialPortLink link(path, nullptr, 100);
    // The spy is set before open(), so that the first report is counted too.
    QSignalSpy problems(&link, &SerialLink::problemChanged);
    link.open();
    QVERIFY(!link.isOpen());
    QVERIFY2(link.problem().startsWith(QStringLiteral("serial port %1 not open: ").arg(path)),
             qPrintable(link.problem()));
    QVERIFY2(link.problem().endsWith(QLatin1String(" - plug the board in, or set serial/port (ls -l /dev/serial/by-id/)")),
             qPrintable(link.problem()));
    // The reason is what follows the first colon and space, and + 2 steps over those two
    // characters. checkSerialPort() must give the same words when asked on its own.
    QCOMPARE(checkSerialPort(path), link.problem().mid(link.problem().indexOf(QLatin1String(": ")) + 2));
    link.writeCode('c');
    link.writeCode('3');

    // The port appears at the path that failed before. The test does not call open() again, so the
    // link has to find it by itself and then send c3.
    testutil::SocatPty board(path, dir.filePath(QStringLiteral("out")));
    QVERIFY(board.start());
    QVERIFY2(board.waitForOutput("c3"), board.output().constData());
    QVERIFY(link.isOpen());
    QVERIFY(link.problem().isEmpty());
    QCOMPARE(problems.count(), 2); // one report, one recovery: no flood
}

void tst_SerialPortLink::notASerialDevice_data()
{
    QTest::addColumn<QString>("path"); // {dir} for a directory of the test's own
    QTest::addColumn<QString>("what");
    // 1,3 is the major and minor number of /dev/null on Linux: a character device, but no
    // terminal.
    QTest::newRow("/dev/null") << "/dev/null" << "not a serial device: character device 1,3 is no terminal";
    QTest::newRow("a regular file") << "{dir}/file" << "not a serial device but a regular file";
    QTest::newRow("a directory") << "{dir}" << "not a serial device but a directory";
}

// Said as it is, also after the open's own error was cleared.
void tst_SerialPortLink::notASerialDevice()
{
    QFETCH(QString, path);
    QFETCH(QString, what);
    QTemporaryDir dir;
    // The rows are made before this directory exists, so they carry a placeholder: {dir}/file
    // becomes the path of the file created next.
    path.replace(QLatin1String("{dir}"), dir.path());
    QFile file(dir.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    SerialPortLink link(path, nullptr, 100);
    link.open();
    QVERIFY(!link.isOpen());
    const QString reason = what + QStringLiteral(" - set serial/port to the board's port (ls -l /dev/serial/by-id/)");
    QCOMPARE(link.problem(), QStringLiteral("serial port %1 not open: %2").arg(path, reason));
    QCOMPARE(checkSerialPort(path), reason);
}

void tst_SerialPortLink::vanishedPortGetsHeldCodesInOrder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ttyBoard"));
    testutil::SocatPty board(path, dir.filePath(QStringLiteral("out")));
    QVERIFY(board.start());
    SerialPortLink link(path, nullptr, 100);
    link.open();
    QVERIFY(link.isOpen());
    link.writeCode('a');
    QVERIFY(board.waitForOutput("a"));

    board.stop();
    // The loss may show first as a problem or as a closed port. Waiting for either makes sure that
    // the next codes are written after the link has noticed.
    QTRY_VERIFY_WITH_TIMEOUT(!link.problem().isEmpty() || !link.isOpen(), 3000);
    for (char code : {'b', 'c', '1'})
        link.writeCode(code);
    QTRY_VERIFY(!link.problem().isEmpty());
    QVERIFY(link.problem().contains(path));

    QVERIFY(board.start());
    // The a went out before the stop and is still in the output, so abc1 shows that b, c and 1
    // arrived after it, in order, and that the a was not sent again.
    QVERIFY2(board.waitForOutput("abc1"), board.output().constData());
    QTRY_VERIFY(link.problem().isEmpty());
    link.writeCode('d');
    QVERIFY2(board.waitForOutput("abc1d"), board.output().constData());
}

void tst_SerialPortLink::permissionFixNamesTheRightGroup_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("fix");
    QTest::newRow("dialout") << "dialout"
                             << "the port belongs to group dialout: add the user to it (sudo adduser $USER dialout) "
                                "and log in again";
    // For root the expected advice changes: the port first moves to dialout and the user joins
    // that group, instead of being added to root.
    QTest::newRow("root: a udev rule first")
        << "root"
        << "the port belongs to group root: give it to group dialout with a udev rule (GROUP=\"dialout\"), then add "
           "the user to dialout (sudo adduser $USER dialout) and log in again";
}

// The device's own group, followed through a /dev/serial/by-id link.
void tst_SerialPortLink::permissionFixNamesTheRightGroup()
{
    QFETCH(QString, group);
    QTemporaryDir dir;
    const QString device = dir.filePath(QStringLiteral("ttyUSB0"));
    const QString link = dir.filePath(QStringLiteral("usb-board-if00-port0"));
    QFile file(device);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The symbolic link keeps a group of its own. Only device is given to the group under test, so
    // the answer has to come from the link's target.
    QVERIFY(QFile::link(device, link));
    // The local QString named group hides the type of that name, so the struct keyword is needed
    // here.
    const struct group *entry = ::getgrnam(group.toLocal8Bit().constData());
    if (!entry)
        QSKIP("no such group on this machine");
    // A user id of -1 leaves the owner as it is and changes the group alone.
    if (::chown(device.toLocal8Bit().constData(), uid_t(-1), entry->gr_gid) != 0)
        QSKIP("may not give the file to that group (not root)");
    QTEST(portPermissionFix(link), "fix");
}

QTEST_GUILESS_MAIN(tst_SerialPortLink)
#include "tst_serialportlink.moc"
