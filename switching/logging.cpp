/*
 * Defines the two logging categories under the names that filter rules match.
 */
#include "switching/logging.h"

Q_LOGGING_CATEGORY(lcSwitching, "dovrask.switching")
Q_LOGGING_CATEGORY(lcSerial, "dovrask.serial")
