// The window's labels and fields in a sans-serif face with the metrics the
// layout was sized for, whatever fontconfig makes of "sans-serif".

#include "app/application.h"

#include <QApplication>
#include <QFontInfo>
#include <QTest>

class tst_WindowFace : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void liberationSansAtTheDesktopsSize();
};

void tst_WindowFace::liberationSansAtTheDesktopsSize()
{
    const QFont desktop = QApplication::font();
    app::chooseWindowFace();
    const QFont face = QApplication::font();
    QCOMPARE(face.pointSizeF(), desktop.pointSizeF());
    // What is drawn, not only what is asked for: the package is there.
    const QFontInfo drawn(face);
    QCOMPARE(drawn.family(), QStringLiteral("Liberation Sans"));
    QVERIFY(!drawn.fixedPitch());
}

QTEST_MAIN(tst_WindowFace)
#include "tst_windowface.moc"
