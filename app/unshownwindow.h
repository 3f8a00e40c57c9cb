#pragma once

// Where nobody can see the window (QT_QPA_PLATFORM=offscreen, as the user
// service runs the panel) it is kept unshown: no native window, no backing
// store, nothing painted. Every control works as on a display: the fields,
// the switches, the close button, EXIT. The program ends as it does there,
// when the window and every other window are closed, here told by this
// object, since Qt counts only windows that are shown.

#include <QObject>

namespace app {

class Port;

class UnshownWindow final : public QObject {
    Q_OBJECT
public:
    explicit UnshownWindow(Port &window);
    ~UnshownWindow() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void endIfLastClosed();

    Port &m_window;
    bool m_quitOnLastWindowClosed = true;
    bool m_ended = false;
};

} // namespace app
