#pragma once

// Puts the panel together from its settings and runs it.

class QApplication;

namespace app {

int run(QApplication &application);

// A large message passes through the mail worker now and then; its buffers
// go back to the system when freed instead of staying in the worker's heap,
// so that the panel's size follows what it holds.
void returnLargeBuffersAtOnce();

} // namespace app
