#include "app/unshownwindow.h"

#include "app/port.h"

#include <QApplication>
#include <QEvent>
#include <QWindow>

namespace app {

UnshownWindow::UnshownWindow(Port &window) : m_window(window)
{
    // Qt would end the program as soon as the About window closed: it
    // cannot see that this one is open.
    m_quitOnLastWindowClosed = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    qApp->installEventFilter(this);
}

UnshownWindow::~UnshownWindow()
{
    qApp->removeEventFilter(this);
    QGuiApplication::setQuitOnLastWindowClosed(m_quitOnLastWindowClosed);
}

bool UnshownWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Looked at once the event is handled: a close may be refused.
    if ((event->type() == QEvent::Close || event->type() == QEvent::Hide) && watched->isWidgetType()
        && static_cast<QWidget *>(watched)->isWindow())
        QMetaObject::invokeMethod(this, &UnshownWindow::endIfLastClosed, Qt::QueuedConnection);
    return false;
}

void UnshownWindow::endIfLastClosed()
{
    if (m_ended || !m_quitOnLastWindowClosed || !m_window.isClosed())
        return;
    // The windows Qt counts: shown, of their own, not a dialog over another.
    for (QWidget *other : QApplication::topLevelWidgets()) {
        if (other == &m_window || !other->isVisible() || other->parentWidget()
            || !other->testAttribute(Qt::WA_QuitOnClose))
            continue;
        if (other->windowHandle() && other->windowHandle()->transientParent())
            continue;
        return;
    }
    m_ended = true;
    Q_EMIT qApp->lastWindowClosed();
    QCoreApplication::quit();
}

} // namespace app
