#include "app/windowcascade.h"

#include "app/logging.h"

namespace app {

WindowCascade::WindowCascade(const QString &folder)
{
    for (int slot = 0; slot < kSlots; ++slot) {
        auto lock = std::make_unique<PanelLock>(folder + QStringLiteral("/window-%1.lock").arg(slot));
        switch (lock->take()) {
        case PanelLock::Outcome::Taken:
            m_lock = std::move(lock);
            m_slot = slot;
            return;
        case PanelLock::Outcome::Held:
            continue;
        case PanelLock::Outcome::Failed:
            qCDebug(lcApp).noquote() << "the window opens at its usual place:" << lock->error();
            return;
        }
    }
    // As many windows as slots: the next ones start the cascade again.
    qCDebug(lcApp) << "the window opens at its usual place: all" << kSlots << "places are taken";
}

} // namespace app
