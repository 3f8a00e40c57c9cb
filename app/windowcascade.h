#pragma once

// Two panels (two boards, two settings files) open two windows: each after
// the first opens a step down and to the right of it, so that none hides
// another. A window holds a slot lock in the panels' lock folder for its
// life and takes the lowest slot free; a slot comes free when its panel
// ends, however it ends.

#include "app/panelidentity.h"

#include <QPoint>
#include <QString>

#include <memory>

namespace app {

class WindowCascade {
public:
    static constexpr int kSlots = 8;
    // About a title bar's height: every title stays readable.
    static constexpr int kStepPixels = 32;

    explicit WindowCascade(const QString &folder);

    // 0 for the first window, and where no slot could be taken.
    int slot() const { return m_slot; }
    QPoint offset() const { return QPoint(m_slot * kStepPixels, m_slot * kStepPixels); }

private:
    std::unique_ptr<PanelLock> m_lock;
    int m_slot = 0;
};

} // namespace app
