#include "src/ssh_login_terms.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace kv {
namespace {

// The text between `open` and the next `close` after `from`; empty when either is missing.
std::string_view between(std::string_view s, std::string_view open, std::string_view close, size_t from = 0) {
  const size_t a = s.find(open, from);
  if (a == std::string_view::npos) return {};
  const size_t b = s.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return s.substr(a + open.size(), b - a - open.size());
}

// The number after "size " in the text, or -1.
long sizeIn(std::string_view s) {
  const size_t at = s.find("size ");
  if (at == std::string_view::npos) return -1;
  return std::strtol(std::string(s.substr(at + 5, 12)).c_str(), nullptr, 10);
}

// What each side of a libssh negotiation table is, in the user's words.
std::string_view negotiated(std::string_view method) {
  if (method == "kex algos") return "key exchange method";
  if (method == "server host key algo") return "host key type";
  if (method.rfind("encryption", 0) == 0) return "cipher";
  if (method.rfind("mac algo", 0) == 0) return "message authentication method";
  if (method.rfind("compression algo", 0) == 0) return "compression method";
  return {};
}

// The names a side lists among its key exchange methods that are no method but mark what it
// supports (extension negotiation, strict key exchange): "ext-info-s", "kex-strict-s-v00@openssh.com"
// and their client forms.
bool isNegotiationMarker(std::string_view name) {
  return name.starts_with("ext-info-") || name.starts_with("kex-strict-");
}

// A side's comma-separated list without its markers.
std::string methodsOnly(std::string_view list) {
  std::string out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (!name.empty() && !isNegotiationMarker(name)) {
      if (!out.empty()) out += ",";
      out += name;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::string loginFailureInUserTerms(std::string_view text) {
  // "The key algorithm 'ssh-rsa' is not allowed to be used by PUBLICKEY_ACCEPTED_TYPES ...": the
  // signature the server asks of the key is one that is not used.
  if (text.find("PUBLICKEY_ACCEPTED_TYPES") != std::string_view::npos) {
    const std::string_view algorithm = between(text, "'", "'");
    if (algorithm == "ssh-rsa")
      return "the server takes this RSA key only with SHA-1 signatures (ssh-rsa), which are not used because they "
             "are unsafe; use an Ed25519 or ECDSA key, or let the server accept RSA keys with rsa-sha2-256 or "
             "rsa-sha2-512";
    return fmt::format("the server takes this key only with {} signatures, which are not used because they are "
                       "unsafe; use an Ed25519 or ECDSA key",
                       algorithm.empty() ? "its" : algorithm);
  }
  // "The 'ssh-rsa' key type of size 768 is not allowed by RSA_MIN_SIZE" (the login's key) and
  // "The 'ssh-rsa' key of size 768 is not allowed by RSA_MIN_SIZE" (the server's host key).
  if (text.find("RSA_MIN_SIZE") != std::string_view::npos) {
    const long bits = sizeIn(text);
    const std::string size = bits > 0 ? fmt::format("only {} bits", bits) : std::string("too few bits");
    if (text.find("key type of size") != std::string_view::npos)
      return fmt::format("this RSA key has {}; RSA keys of fewer than 1024 bits are refused as unsafe: use a key "
                         "of at least 2048 bits, or an Ed25519 key",
                         size);
    return fmt::format("the server's RSA host key has {}; RSA keys of fewer than 1024 bits are refused as unsafe",
                       size);
  }
  // "kex error : no match for method kex algos: server [a,b], client [c,d]"
  if (text.find("no match for method ") != std::string_view::npos) {
    const std::string_view what = negotiated(between(text, "no match for method ", ": server ["));
    const std::string offered = methodsOnly(between(text, ": server [", "]"));
    if (!what.empty() && offered.empty()) return fmt::format("the server offers no {} that is used here", what);
    if (!what.empty())
      return fmt::format("the server offers no {} that is used here (the server offers: {})", what, offered);
  }
  return std::string(text);
}

}  // namespace kv
