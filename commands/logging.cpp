/*
 * Defines the logging category that this directory's sources write to.
 */
#include "commands/logging.h"

Q_LOGGING_CATEGORY(lcCommands, "dovrask.commands")
