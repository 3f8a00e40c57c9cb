#pragma once

// Reads the command line, then runs the panel, or checks its settings, or
// answers --help and --version.

namespace app {

int start(int argc, char **argv);

// A large message passes through the mail worker now and then; its buffers
// go back to the system when freed instead of staying in the worker's heap,
// so that the panel's size follows what it holds.
void returnLargeBuffersAtOnce();

// The window's face: Liberation Sans, whose metrics (Arial's) the layout's
// sizes fit, at the desktop's size. fontconfig's sans-serif may be wider
// (DejaVu Sans) or, where no sans-serif face is set up, monospace.
void chooseWindowFace();

} // namespace app
