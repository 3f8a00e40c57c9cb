#pragma once

// Whether a setting's text is a plain mail address (local@domain), as the
// panel's settings take them: no display name, no angle brackets.

#include <QString>

namespace commands {

bool isMailAddress(const QString &text);

} // namespace commands
