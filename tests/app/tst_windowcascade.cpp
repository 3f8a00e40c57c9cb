// Two panels' windows told apart: the title names a settings file that is
// not the usual one, and each further window opens a step from the last.

#include "app/controls.h"
#include "app/panelidentity.h"
#include "app/windowcascade.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace app;

class tst_WindowCascade : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void title_data();
    void title();
    void eachWindowTakesTheLowestFreePlace();
    void noFolderNoCascade();

private:
    QTemporaryDir m_dir;
};

void tst_WindowCascade::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString runtime = m_dir.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    // The usual settings file is the test's own.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
    QCoreApplication::setOrganizationName(QStringLiteral("dovrask"));
    QCoreApplication::setApplicationName(QStringLiteral("dovrask"));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("config/dovrask"))));
    QFile usual(m_dir.filePath(QStringLiteral("config/dovrask/dovrask.conf")));
    QVERIFY(usual.open(QIODevice::WriteOnly));
    QVERIFY(QFile::link(usual.fileName(), m_dir.filePath(QStringLiteral("link.conf"))));
}

void tst_WindowCascade::title_data()
{
    QTest::addColumn<QString>("config"); // as --config gives it, relative to the test folder
    QTest::addColumn<QString>("title");
    QTest::newRow("the usual file") << QString() << "Dovrask";
    QTest::newRow("the usual file named by --config") << "config/dovrask/dovrask.conf" << "Dovrask";
    QTest::newRow("the usual file through a link") << "link.conf" << "Dovrask";
    QTest::newRow("another file") << "board2.conf" << "Dovrask - board2.conf";
    QTest::newRow("another file named as the usual one") << "other/dovrask.conf" << "Dovrask - dovrask.conf";
}

void tst_WindowCascade::title()
{
    QFETCH(QString, config);
    QFETCH(QString, title);
    const PanelIdentity identity = PanelIdentity::of(config.isEmpty() ? QString() : m_dir.filePath(config));
    QCOMPARE(panelWindowTitle(identity.settingsFile, PanelIdentity::of(QString()).settingsFile), title);
}

void tst_WindowCascade::eachWindowTakesTheLowestFreePlace()
{
    const QString folder = m_dir.filePath(QStringLiteral("runtime"));
    auto first = std::make_unique<WindowCascade>(folder);
    auto second = std::make_unique<WindowCascade>(folder);
    WindowCascade third(folder);
    QCOMPARE(first->offset(), QPoint(0, 0));
    QCOMPARE(second->offset(), QPoint(WindowCascade::kStepPixels, WindowCascade::kStepPixels));
    QCOMPARE(third.slot(), 2);
    // A panel that ended leaves its place to the next.
    second.reset();
    QCOMPARE(WindowCascade(folder).slot(), 1);
    first.reset();
    QCOMPARE(WindowCascade(folder).slot(), 0);

    // Once every place is taken the cascade starts again.
    std::vector<std::unique_ptr<WindowCascade>> many;
    for (int i = 0; i < WindowCascade::kSlots; ++i)
        many.push_back(std::make_unique<WindowCascade>(folder));
    QCOMPARE(many.back()->slot(), 0);
}

void tst_WindowCascade::noFolderNoCascade()
{
    QFile file(m_dir.filePath(QStringLiteral("not-a-folder")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QString folder = file.fileName() + QStringLiteral("/runtime");
    WindowCascade first(folder);
    WindowCascade second(folder);
    QCOMPARE(second.offset(), QPoint(0, 0));
}

QTEST_GUILESS_MAIN(tst_WindowCascade)
#include "tst_windowcascade.moc"
