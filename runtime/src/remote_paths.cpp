/*
 * Works on remote paths and file bytes in memory only, so links on the server are not resolved.
 * cleanPath does the path work: cleanRemote puts a zero-byte check before it, and joinRemote and
 * remoteDir send their results through it. sensitivePath lower-cases the path and tests it piece
 * by piece, without cleaning it first. No function keeps state between calls.
 */
#include "src/remote_paths.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/private_keys.hpp"

#include <vector>

namespace kv {
namespace {

// Lower-cases ASCII letters and the two non-ASCII letters whose lower case is ASCII
// (U+0130 → i, U+212A KELVIN SIGN → k), which is all a comparison with ASCII names can see.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      out.push_back('i');
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Expects a piece already lowered by lowerForMatch, as the names here are lower case. Prefix rules
// also take longer names: "id_rsa.pub" and ".env.local" match, "environment" does not.
bool sensitivePiece(std::string_view p) {
  for (std::string_view name : {"com.harrowmerle.kestrelvane", "cloud-private.json", ".cloud-rollback.json", ".ssh",
                                ".aws", ".gnupg", ".kube", ".env", "shadow", "credentials", "secrets"})
    if (p == name) return true;
  if (startsWith(p, "vault-") && endsWith(p, ".json")) return true;
  return startsWith(p, ".env.") || startsWith(p, "id_rsa") || startsWith(p, "id_ed25519") || endsWith(p, ".key") ||
         endsWith(p, ".pem");
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // The last element ends at path.size(), which sets i one past it and ends the loop. For "a/" the
  // final round sees an empty element and skips it.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it. With nothing to cancel, a rooted path drops it
      // ("/../a" gives "/a") and a relative one keeps it ("a/../../b" gives "../b").
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(el);
      continue;
    }
    out.push_back(el);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r.push_back('/');
    r.append(out[k]);
  }
  return r.empty() ? "." : r;
}

Result<std::string> cleanRemote(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return RPCError{code::INVALID_PATH, "A path cannot contain a zero byte", {}};
  return cleanPath(path);
}

std::string joinRemote(std::string_view dir, std::string_view name) {
  // An absolute name still lands below dir, but ".." in it can climb out: "/a" and "../b" give
  // "/b".
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

std::string remoteDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes the folder of "/a" come out as "/"; without it the empty rest would
  // clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

bool textFile(std::string_view bytes) { return bytes.find('\0') == std::string_view::npos && isValidUTF8(bytes); }

std::string revision(std::string_view bytes) { return hexLower(sha256(bytes)); }

bool sensitivePath(std::string_view path) {
  std::string lower = lowerForMatch(path);
  std::string_view rest(lower);
  for (;;) {
    size_t slash = rest.find('/');
    if (sensitivePiece(rest.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// As a terminal would show the bytes: a key printed in colour and saved with its escapes (a
// terminal log) counts too.
bool secretContent(std::string_view bytes) {
  // The first marker starts after the key type, so labels such as RSA or OPENSSH all match.
  return containsAsShown(bytes, "PRIVATE KEY-----") || containsAsShown(bytes, "BEGIN PGP PRIVATE KEY");
}

}  // namespace kv
