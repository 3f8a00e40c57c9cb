#pragma once

// Checks a message's signature on the inbox worker. Behind an interface so
// that the commands' judgement is tested without a keyring.

#include "mail/signed/signaturefacts.h"

#include <string>

namespace mail {

struct Cancellation;

class MessageVerifier {
public:
    virtual ~MessageVerifier() = default;
    // `raw`: the message as the store gave it. Returns within the
    // verifier's time bound, and at once once `stop` is cancelled.
    virtual SignatureFacts verify(const std::string &raw, const Cancellation &stop) = 0;
};

} // namespace mail
