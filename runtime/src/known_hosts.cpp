/*
 * Decides whether a presented SSH host key is accepted, using a text file of host entries, and
 * records a key once its fingerprint has been confirmed. The check parses the text line by line,
 * looks for a revoked key, then for entries naming the dialled host, and ends in acceptance, an
 * error or one appended line. Parsing is strict and comes first, so matching works only on a text
 * without a damaged line. The check and the key-type look-up hold the caller's mutex from the read
 * to the end; parsing and matching depend on their arguments alone.
 */
#include "src/known_hosts.hpp"

#include "platform/fd.hpp"
#include "platform/private_fs.hpp"
#include "base/encoding.hpp"
#include "src/ssh_keys.hpp"
#include "src/tcp_dial.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kv {
namespace {

constexpr std::string_view kHashMagic = "|1|";
constexpr size_t kHashSaltBytes = 20;         // the SHA-1 HMAC key of a hashed name
constexpr size_t kMaxSaltChars = 1024;
constexpr size_t kMaxSubpatternChars = 1022;  // a longer one makes the whole list fail to match
constexpr size_t kHashBytes = 20;             // HMAC-SHA1 of the name

// The plain key types whose wire form we know: a blob of exactly `strings` SSH strings, the
// second of them `keyBytes` long when that is not 0. A blob of another shape is damaged.
struct BlobShape {
  std::string_view type;
  int strings;
  size_t keyBytes;
};
// The count includes the type name itself: ssh-rsa has 3 strings, the name, the exponent and the
// modulus. A type without a row is checked by its name alone, so a new row makes parsing stricter
// and can turn a file that was usable into a damaged one.
constexpr BlobShape kBlobShapes[] = {
    {"ssh-ed25519", 2, 32},
    {"sk-ssh-ed25519@openssh.com", 3, 32},
    {"ssh-rsa", 3, 0},
    {"ssh-dss", 5, 0},
    {"ecdsa-sha2-nistp256", 3, 0},
    {"ecdsa-sha2-nistp384", 3, 0},
    {"ecdsa-sha2-nistp521", 3, 0},
    {"sk-ecdsa-sha2-nistp256@openssh.com", 4, 0},
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The text up to the first blank; `s` keeps what follows it, blanks skipped.
std::string_view takeToken(std::string_view& s) {
  // Leading blanks must already be skipped, or the token comes out empty and the caller sees a
  // missing field.
  size_t end = 0;
  while (end < s.size() && !isBlank(s[end])) ++end;
  std::string_view token = s.substr(0, end);
  s = skipBlanks(s.substr(end));
  return token;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Changes A to Z only, whatever the locale; other bytes pass through unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Error damaged(std::string why) { return Error::plain(std::move(why)); }

// At most one "@cert-authority" or "@revoked", ended by a blank.
Err readMarker(std::string_view& s, KnownHostLine::Marker& marker) {
  marker = KnownHostLine::Marker::none;
  if (s.empty() || s.front() != '@') return std::nullopt;
  std::string_view name = takeToken(s);
  if (name == "@cert-authority")
    marker = KnownHostLine::Marker::certAuthority;
  else if (name == "@revoked")
    marker = KnownHostLine::Marker::revoked;
  else
    return damaged("unknown marker " + std::string(name.substr(0, 64)));
  // takeToken has skipped the blanks, so without this test a second marker would be read as the
  // host field.
  if (!s.empty() && s.front() == '@') return damaged("more than one marker");
  return std::nullopt;
}

// "|1|" base64(20-byte salt) "|" base64(20-byte HMAC), the only hashed form OpenSSH writes.
bool wellFormedHash(std::string_view hosts) {
  if (hosts.substr(0, kHashMagic.size()) != kHashMagic) return false;
  std::string_view rest = hosts.substr(kHashMagic.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64Decode(rest.substr(0, bar));
  auto hash = base64Decode(rest.substr(bar + 1));
  // Sizes are checked after decoding, so a truncated salt or hash is reported as damage instead of
  // becoming an entry that quietly names no host.
  return salt && hash && salt->size() == kHashSaltBytes && hash->size() == kHashBytes;
}

// A blob of a type we know must have that type's shape; certificates and unknown types only
// need to carry the type they are written with.
bool wellFormedBlob(std::string_view type, std::string_view blob) {
  if (keyTypeOfBlob(blob) != type) return false;
  for (const auto& shape : kBlobShapes) {
    if (shape.type != type) continue;
    WireReader r(blob);
    std::string_view field;
    for (int i = 0; i < shape.strings; ++i) {
      if (!r.string(field)) return false;
      // Index 1 is the string after the type name; for ssh-ed25519 it is the public key itself.
      if (i == 1 && shape.keyBytes != 0 && field.size() != shape.keyBytes) return false;
    }
    return r.done();
  }
  return true;
}

// "type base64 [comment]", or the decimal "bits exponent modulus [comment]" of an SSH-1 key,
// which is well-formed but holds no key that can match.
Err readKey(std::string_view s, KnownHostLine& out) {
  std::string_view type = takeToken(s);
  if (type.empty() || type.front() == '#') return damaged("no key");
  if (allDigits(type)) {
    // "1024 35 1234" arrives here with type "1024". Returning without filling `out` leaves keyType
    // and blob empty, which recordedHostKeyTypes tests for; the line's host field still counts in
    // hostCallback.
    std::string_view exponent = takeToken(s), modulus = takeToken(s);
    if (!allDigits(exponent) || !allDigits(modulus)) return damaged("the SSH-1 key is damaged");
    return std::nullopt;
  }
  std::string_view text = takeToken(s);
  if (text.empty()) return damaged("no key after the key type");
  auto blob = base64Decode(text);
  if (!blob) return damaged("the key is not valid base64");
  if (!wellFormedBlob(type, *blob)) return damaged("the key is damaged or not of type " + std::string(type.substr(0, 64)));
  out.keyType = std::string(type);
  out.blob = std::move(*blob);
  return std::nullopt;
}

bool hashedNameMatches(std::string_view hosts, std::string_view name) {
  if (hosts.substr(0, kHashMagic.size()) != kHashMagic) return false;
  std::string_view rest = hosts.substr(kHashMagic.size());
  size_t bar = rest.find('|');
  // A bar at 0 means an empty salt. The length limit counts base64 characters, so it applies
  // before decoding.
  if (bar == std::string_view::npos || bar == 0 || bar > kMaxSaltChars) return false;
  auto salt = base64Decode(rest.substr(0, bar));
  if (!salt || salt->size() != kHashSaltBytes) return false;
  // A hash cannot be turned back into a name, so the field is rebuilt from the candidate name and
  // compared as text. The name must already be in lower case, since "Host" and "host" hash
  // differently.
  std::string expected = std::string(kHashMagic) + base64Encode(*salt) + "|" + base64Encode(hmacSHA1(*salt, name));
  return hosts == expected;
}

// 1 for a positive match, -1 as soon as a negated pattern matches, 0 otherwise.
int matchPatternList(std::string_view name, std::string_view list) {
  // With "*.lan,!db.lan", "web.lan" gives 1, while "db.lan" matches the first pattern and then the
  // negated one, giving -1. The scan goes on after a positive match for that reason. A list of
  // negated patterns alone cannot give 1.
  bool positive = false;
  size_t i = 0;
  while (i < list.size()) {
    bool negated = list[i] == '!';
    if (negated) ++i;
    size_t end = std::min(list.find(',', i), list.size());
    std::string_view sub = list.substr(i, end - i);
    if (sub.size() > kMaxSubpatternChars) return 0;
    i = end < list.size() ? end + 1 : end;
    if (!matchWildcard(name, lowerASCII(sub))) continue;
    if (negated) return -1;
    positive = true;
  }
  return positive ? 1 : 0;
}

// The file's text; a missing file reads as empty.
Result<std::string> readKnownHosts(const std::string& path) {
  auto r = readLocalFile(path, FileReadRule{kMaxKnownHostsBytes, false, true});
  switch (r.failed) {
    case FileCheck::kNone: return std::move(r.value);
    // Before the first host is recorded there may be no file; empty text parses to no entries, so
    // the host is unknown rather than the check failing.
    case FileCheck::kMissing: return std::string();
    case FileCheck::kTooLarge: return Error::plain("known_hosts is larger than 16 MiB: " + path);
    case FileCheck::kNotRegular: {
      // The read rule reports a folder as merely not regular; this second look gives it the usual
      // "is a directory" error.
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return sysError("read " + path, EISDIR);
      return Error::plain("open " + path + ": not a regular local file");
    }
    default: return *r.error;
  }
}

Err appendKnownHost(const std::string& path, const std::string& line) {
  // O_NOFOLLOW makes a symlink as the last path component fail with ELOOP, which gets its own
  // message below. The mode applies only when this call creates the file.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error::plain(kSymlinkMessage);
    return sysError("open " + path, errno);
  }
  // Comes before the write, so a failure here adds no line.
  if (auto err = ProtectFile(fd.get())) return err;
  if (int e = writeAll(fd.get(), line)) return sysError("write " + path, e);
  // Some file systems report a failed write only at close, so success is not claimed before it.
  if (int e = fd.close()) return sysError("close " + path, e);
  return std::nullopt;
}

// The fingerprint travels in the error's data; hostCallback accepts that same text as
// trustFingerprint on a later call.
RPCError hostKeyError(const char* code, const char* message, const std::string& fingerprint,
                      const std::string& host, int port) {
  return RPCError{code, message, Json{{"fingerprint", fingerprint}, {"host", dialAddress(host, port)}}};
}

}  // namespace

std::string knownHostsEntry(const std::string& host, int port) {
  // This form serves both for look-up and for the appended line; changing it would stop entries
  // already on disk from matching.
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

bool matchWildcard(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  // Only the latest star is remembered. For "aab" against "*ab", the star first takes nothing, "b"
  // fails on the second "a", so the star takes one character and "ab" then matches the rest.
  // Brackets are literal, so "[host]:2222" needs no escaping.
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      // Let the last star take one more character and try again from there.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool hostFieldMatches(std::string_view hosts, std::string_view lookupName) {
  std::string name = lowerASCII(lookupName);
  if (!hosts.empty() && hosts.front() == '|') return hashedNameMatches(hosts, name);
  return matchPatternList(name, hosts) == 1;
}

Result<std::optional<KnownHostLine>> parseKnownHostsLine(std::string_view line) {
  // In a file with CRLF line ends the "\r" would otherwise stick to the last field, such as the
  // base64 key.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = skipBlanks(line);
  if (line.empty() || line.front() == '#') return std::optional<KnownHostLine>();
  KnownHostLine entry;
  if (auto err = readMarker(line, entry.marker)) return *err;
  std::string_view hosts = takeToken(line);
  if (hosts.empty()) return damaged("no host names");
  if (hosts.front() == '|' && !wellFormedHash(hosts)) return damaged("the hashed host name is damaged");
  entry.hosts = std::string(hosts);
  if (auto err = readKey(line, entry)) return *err;
  return std::optional<KnownHostLine>(std::move(entry));
}

Result<std::vector<KnownHostLine>> parseKnownHosts(std::string_view text, const std::string& path) {
  std::vector<KnownHostLine> lines;
  for (size_t number = 1; !text.empty(); ++number) {
    size_t nl = text.find('\n');
    // Without a newline, substr takes all that remains. Blank and comment lines advance the number
    // too, so an error names the line an editor shows.
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto entry = parseKnownHostsLine(line);
    if (!entry)
      return Error::plain("Cannot use " + path + ": line " + std::to_string(number) + " is damaged (" +
                          entry.error().text() + "); repair or remove that line");
    if (*entry) lines.push_back(std::move(**entry));
  }
  return lines;
}

std::vector<std::string> recordedHostKeyTypes(std::mutex& hostMu, const std::string& knownHostsPath,
                                              const std::string& host, int port) {
  // A std::mutex cannot be locked twice by one thread, so the caller must not hold hostMu here or
  // in hostCallback.
  std::lock_guard lock(hostMu);
  std::vector<std::string> types;
  auto text = readKnownHosts(knownHostsPath);
  if (!text) return types;
  auto parsed = parseKnownHosts(*text, knownHostsPath);
  if (!parsed) return types;
  const std::string entry = knownHostsEntry(host, port);
  for (const auto& l : *parsed) {
    if (l.marker != KnownHostLine::Marker::none || l.keyType.empty() || !hostFieldMatches(l.hosts, entry)) continue;
    if (std::find(types.begin(), types.end(), l.keyType) == types.end()) types.push_back(l.keyType);
  }
  return types;
}

Err hostCallback(std::mutex& hostMu, const std::string& knownHostsPath, const std::string& host, int port,
                 const std::string& keyType, const std::string& keyBlob, const std::string& trustFingerprint) {
  // Held across read, check and append, so two calls sharing this mutex cannot both find a host
  // unknown and add it twice.
  std::lock_guard lock(hostMu);
  // A line written with a mismatched type would fail wellFormedBlob on the next read and make the
  // whole file unusable.
  if (keyTypeOfBlob(keyBlob) != keyType) return Error::plain("the server's host key does not match its type " + keyType);
  auto text = readKnownHosts(knownHostsPath);
  if (!text) return text.error();
  // A damaged line may be the one that pins this host: nothing in the file can be relied on.
  auto parsed = parseKnownHosts(*text, knownHostsPath);
  if (!parsed) return parsed.error();
  const auto& lines = *parsed;
  const std::string fingerprint = fingerprintSHA256(keyBlob);

  // Revocation ignores the host field and has its own pass, so a revoked line wins even when an
  // ordinary entry for the key stands above it.
  for (const auto& l : lines)
    if (l.marker == KnownHostLine::Marker::revoked && l.blob == keyBlob)
      return Error::plain("The server host key " + fingerprint + " is marked as revoked in known_hosts");

  const std::string entry = knownHostsEntry(host, port);
  bool known = false;
  for (const auto& l : lines) {
    if (l.marker != KnownHostLine::Marker::none || !hostFieldMatches(l.hosts, entry)) continue;
    // One equal key is enough, so a host may have several entries; `known` matters only if none of
    // them matches.
    if (l.blob == keyBlob) return std::nullopt;
    known = true;
  }
  // An entry of another key type also sets `known`, so confirming a fingerprint cannot add a
  // second key to a listed host.
  if (known)
    return hostKeyError(code::HOST_KEY_CHANGED,
                        "The server host key has changed. Connection blocked; verify the server identity before "
                        "editing known_hosts.",
                        fingerprint, host, port);
  if (trustFingerprint != fingerprint)
    return hostKeyError(code::HOST_KEY_UNKNOWN, "Verify this SSH host fingerprint before trusting the server.",
                        fingerprint, host, port);
  // A last line without its line end would otherwise swallow ours.
  std::string line = (!text->empty() && text->back() != '\n') ? "\n" : "";
  line += entry + " " + keyType + " " + base64Encode(keyBlob) + "\n";
  return appendKnownHost(knownHostsPath, line);
}

}  // namespace kv
