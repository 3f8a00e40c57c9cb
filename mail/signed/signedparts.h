#pragma once

// Finds the signed part of a message as mail programs write it: PGP/MIME
// and S/MIME multipart/signed, opaque S/MIME signed-data, or an OpenPGP
// clearsigned text body. Only the message's own top entity is looked at: a
// signature further down covers only part of what the fields show. One
// pass over the lines, no recursion; the signed bytes come in canonical
// form (CRLF line ends), as they were signed.

#include "mail/signed/signaturefacts.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace mail {

struct SignedParts {
    SignatureFacts::Format format = SignatureFacts::Format::None;
    // multipart/signed: the signed entity; opaque: the DER signed-data;
    // clearsigned: the armoured block, from its first line to its last.
    std::string signedData;
    std::string signature; // multipart/signed: the detached signature, decoded
    std::optional<QString> clearsignedText; // the signed text of a clearsigned block
    QString problem; // set: a signed part that cannot be read, and why
};

SignedParts findSignedParts(std::string_view raw);

// The texts a signed entity shows: its text part, and a Subject header
// where the entity carries one. Empty with `problem` set for an entity that
// is itself signed: one signature is read, never a nest of them.
struct SignedTexts {
    std::optional<QString> subject;
    std::optional<QString> body;
    QString problem;
};
SignedTexts readSignedEntity(std::string_view entity);

// A clearsigned block's text: between the armour's header and its
// signature, dash-escaping undone, without the line end before the signature.
std::optional<std::string> clearsignedBody(std::string_view block);

} // namespace mail
