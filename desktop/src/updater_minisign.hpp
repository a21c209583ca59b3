// minisign signatures checked with OpenSSL alone: "ED" (Ed25519 over the BLAKE2b-512 hash of the
// data) and legacy "Ed" (Ed25519 over the data), the key id, and the global signature over the
// signature bytes followed by the trusted comment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::desktop {

// `publicKeyFile`: the text of a minisign public-key file (an untrusted comment line and the
// base64 key line). `signatureFile`: the text of a minisign signature file (untrusted comment,
// signature line, "trusted comment: " line, global signature line). Both must be UTF-8. Returns
// the trusted comment text when every check passes, nullopt otherwise.
std::optional<std::string> minisignVerify(std::string_view data, std::string_view publicKeyFile,
                                          std::string_view signatureFile);

// The rest of the first tab-separated field that starts with "version:", untrimmed.
std::optional<std::string> findVersionLine(std::string_view trustedComment);

}  // namespace kv::desktop
