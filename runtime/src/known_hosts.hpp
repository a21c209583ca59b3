// The service's known_hosts file in the OpenSSH format: a reader that honours what OpenSSH writes
// and reads (host patterns with "*", "?" and "!" negation, "[host]:port", hashed "|1|salt|hash"
// names, "@revoked" and "@cert-authority" markers, comments, key types we cannot use), and the
// host-key check that appends one line per host the user has confirmed. A damaged line makes the
// whole file unusable: it may be the very line that pins a host.
#pragma once

#include "base/errors.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr size_t kMaxKnownHostsBytes = 16 * 1024 * 1024;

// Checks a presented host key under hostMu; appends a line when trustFingerprint equals the key's
// fingerprint and the host has no entry. nullopt accepts; otherwise the error to report.
Err hostCallback(std::mutex& hostMu, const std::string& knownHostsPath, const std::string& host, int port,
                 const std::string& keyType, const std::string& keyBlob, const std::string& trustFingerprint);
// The key types of the plain entries (no marker) that name the dialled host, in file order and
// without repeats, read under hostMu. A file that cannot be read or parsed gives none: the
// host-key check reports that file's error itself.
std::vector<std::string> recordedHostKeyTypes(std::mutex& hostMu, const std::string& knownHostsPath,
                                              const std::string& host, int port);
// The host entry written for a dialled host: "host" for port 22, else "[host]:port".
std::string knownHostsEntry(const std::string& host, int port);

struct KnownHostLine {
  enum class Marker { none, certAuthority, revoked };
  Marker marker = Marker::none;
  std::string hosts;    // the host field as written: a pattern list or one hashed name
  std::string keyType;  // algorithm name, equal to the one inside the blob; empty for an SSH-1 key
  std::string blob;     // the key's wire form; empty for an SSH-1 key
};
// One line without its line end: nullopt for a blank or comment line, else the entry, or why the
// line is damaged. Well-formed: an optional marker, a host field, then a key type and the base64
// of a blob that carries that type (with the shape of that type where we know it), or the decimal
// fields of an SSH-1 key; a comment may follow. A type we do not know is well-formed and matches
// no presented key.
Result<std::optional<KnownHostLine>> parseKnownHostsLine(std::string_view line);
// The entries of a known_hosts text in file order, or an error naming `path` and the number of the
// first damaged line.
Result<std::vector<KnownHostLine>> parseKnownHosts(std::string_view text, const std::string& path);

// Whether a host field names `lookupName` (the output of knownHostsEntry): a hashed name must
// hash to it; a pattern list needs a positive match and no negated one. Case-insensitive.
bool hostFieldMatches(std::string_view hosts, std::string_view lookupName);
// OpenSSH's wildcard match: "*" any run of characters, "?" exactly one, all else literal.
bool matchWildcard(std::string_view text, std::string_view pattern);

}  // namespace kv
