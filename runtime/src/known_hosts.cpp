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
#include <array>
#include <cerrno>

namespace kv {
namespace {

constexpr std::string_view kHashMagic = "|1|";
constexpr size_t kHashSaltBytes = 20;         // the SHA-1 HMAC key of a hashed name
constexpr size_t kMaxSaltChars = 1024;
constexpr size_t kMaxSubpatternChars = 1022;  // a longer one makes the whole list fail to match
constexpr size_t kMaxMarkerChars = 31;

// The key types OpenSSH reads from a known_hosts line; a line of any other type is skipped.
constexpr std::array<std::string_view, 18> kKeyTypes = {
    "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com", "ssh-rsa", "ssh-rsa-cert-v01@openssh.com", "ssh-dss",
    "ssh-dss-cert-v01@openssh.com", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
    "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "ssh-xmss@openssh.com", "ssh-xmss-cert-v01@openssh.com",
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The text up to the first blank, and what follows it.
std::string_view takeToken(std::string_view& s) {
  size_t end = 0;
  while (end < s.size() && !isBlank(s[end])) ++end;
  std::string_view token = s.substr(0, end);
  s.remove_prefix(end);
  return token;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// At most one "@cert-authority" or "@revoked", ended by the first space of the line (a tab only
// when there is no space), as OpenSSH reads it. False for any other marker.
bool readMarker(std::string_view& s, KnownHostLine::Marker& marker) {
  marker = KnownHostLine::Marker::none;
  while (!s.empty() && s.front() == '@') {
    if (marker != KnownHostLine::Marker::none) return false;
    size_t end = s.find(' ');
    if (end == std::string_view::npos) end = s.find('\t');
    if (end == std::string_view::npos || end <= 1 || end > kMaxMarkerChars) return false;
    std::string_view name = s.substr(0, end);
    if (name == "@cert-authority")
      marker = KnownHostLine::Marker::certAuthority;
    else if (name == "@revoked")
      marker = KnownHostLine::Marker::revoked;
    else
      return false;
    s = skipBlanks(s.substr(end));
  }
  return true;
}

// "type base64 [comment]": a known type, followed by a blob that decodes and carries that type.
bool readKey(std::string_view s, KnownHostLine& out) {
  std::string_view type = takeToken(s);
  if (s.empty()) return false;
  if (std::find(kKeyTypes.begin(), kKeyTypes.end(), type) == kKeyTypes.end()) return false;
  s = skipBlanks(s);
  if (s.empty()) return false;
  auto blob = base64Decode(takeToken(s));
  if (!blob || keyTypeOfBlob(*blob) != type) return false;
  out.keyType = std::string(type);
  out.blob = std::move(*blob);
  return true;
}

bool parseLine(std::string_view line, KnownHostLine& out) {
  line = skipBlanks(line);
  if (line.empty() || line.front() == '#') return false;
  if (!readMarker(line, out.marker)) return false;
  out.hosts = std::string(takeToken(line));
  line = skipBlanks(line);
  if (line.empty() || line.front() == '#') return false;
  return readKey(line, out);
}

bool hashedNameMatches(std::string_view hosts, std::string_view name) {
  if (hosts.substr(0, kHashMagic.size()) != kHashMagic) return false;
  std::string_view rest = hosts.substr(kHashMagic.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar > kMaxSaltChars) return false;
  auto salt = base64Decode(rest.substr(0, bar));
  if (!salt || salt->size() != kHashSaltBytes) return false;
  std::string expected = std::string(kHashMagic) + base64Encode(*salt) + "|" + base64Encode(hmacSHA1(*salt, name));
  return hosts == expected;
}

// 1 for a positive match, -1 as soon as a negated pattern matches, 0 otherwise.
int matchPatternList(std::string_view name, std::string_view list) {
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

Result<std::string> readKnownHosts(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    if (errno == ELOOP) return Error::plain(kReparseMessage);
    return sysError("open " + path, errno);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read " + path, errno);
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxKnownHostsBytes)
      return Error::plain("known_hosts is larger than 16 MiB: " + path);
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Err appendKnownHost(const std::string& path, const std::string& line) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error::plain(kReparseMessage);
    return sysError("open " + path, errno);
  }
  if (auto err = ProtectFile(fd.get())) return err;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(fd.get(), line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write " + path, errno);
    off += static_cast<size_t>(n);
  }
  if (int e = fd.close()) return sysError("close " + path, e);
  return std::nullopt;
}

RPCError hostKeyError(const char* code, const char* message, const std::string& fingerprint,
                      const std::string& host, int port) {
  return RPCError{code, message, Json{{"fingerprint", fingerprint}, {"host", dialAddress(host, port)}}};
}

}  // namespace

std::string knownHostsEntry(const std::string& host, int port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

bool matchWildcard(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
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

std::vector<KnownHostLine> parseKnownHosts(std::string_view text) {
  std::vector<KnownHostLine> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    KnownHostLine entry;
    if (parseLine(line, entry)) lines.push_back(std::move(entry));
  }
  return lines;
}

Err hostCallback(std::mutex& hostMu, const std::string& knownHostsPath, const std::string& host, int port,
                 const std::string& keyType, const std::string& keyBlob, const std::string& trustFingerprint) {
  std::lock_guard lock(hostMu);
  if (keyTypeOfBlob(keyBlob) != keyType) return Error::plain("the server's host key does not match its type " + keyType);
  auto text = readKnownHosts(knownHostsPath);
  if (!text) return text.error();
  const auto lines = parseKnownHosts(*text);
  const std::string fingerprint = fingerprintSHA256(keyBlob);

  for (const auto& l : lines)
    if (l.marker == KnownHostLine::Marker::revoked && l.blob == keyBlob)
      return Error::plain("The server host key " + fingerprint + " is marked as revoked in known_hosts");

  const std::string entry = knownHostsEntry(host, port);
  bool known = false;
  for (const auto& l : lines) {
    if (l.marker != KnownHostLine::Marker::none || !hostFieldMatches(l.hosts, entry)) continue;
    if (l.blob == keyBlob) return std::nullopt;
    known = true;
  }
  if (known)
    return hostKeyError("HOST_KEY_CHANGED",
                        "The server host key has changed. Connection blocked; verify the server identity before "
                        "editing known_hosts.",
                        fingerprint, host, port);
  if (trustFingerprint != fingerprint)
    return hostKeyError("HOST_KEY_UNKNOWN", "Verify this SSH host fingerprint before trusting the server.",
                        fingerprint, host, port);
  // A last line without its line end would otherwise swallow ours.
  std::string line = (!text->empty() && text->back() != '\n') ? "\n" : "";
  line += entry + " " + keyType + " " + base64Encode(keyBlob) + "\n";
  return appendKnownHost(knownHostsPath, line);
}

}  // namespace kv
