#pragma once

// Puts the panel together from its settings and runs it.

class QApplication;

namespace app {

int run(QApplication &application);

} // namespace app
