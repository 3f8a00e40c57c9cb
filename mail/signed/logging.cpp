#include "mail/signed/logging.h"

Q_LOGGING_CATEGORY(lcSignatures, "dovrask.signatures")
