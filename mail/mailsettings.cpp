#include "mail/mailsettings.h"

namespace mail {

SignIn storeSignIn(const MailSettings &settings)
{
    return parseSignIn(settings.auth).value_or(SignIn::Password);
}

SignIn transportSignIn(const MailSettings &settings)
{
    return settings.transportAuth.isEmpty() ? storeSignIn(settings)
                                            : parseSignIn(settings.transportAuth).value_or(SignIn::Password);
}

} // namespace mail
