#pragma once

// Builds a window's controls from its layout table.

#include "app/layout.h"

#include <QFont>
#include <QHash>
#include <QWidget>

#include <span>

namespace app {

QFont fontFor(FontKind kind);

// The main window's caption: a panel on another settings file than the
// usual one names the file, so that two boards' windows are told apart.
QString panelWindowTitle(const QString &settingsFile, const QString &usualSettingsFile);

// Applies caption, fixed client geometry and the close-box-only frame.
void applyWindowLayout(QWidget &window, const WindowLayout &layout);

// Creates one child control per row, named after it; returns them by name.
QHash<QString, QWidget *> buildControls(QWidget &window, std::span<const ControlLayout> rows);
// The same for the main window, each control into its row's member; then
// names them for screen readers (kPortSpokenNames) and makes the window a
// frame to them.
void buildControls(Port &window, std::span<const PortControl> rows);

} // namespace app
