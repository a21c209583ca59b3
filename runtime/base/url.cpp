/*
 * Takes a URL apart and refuses it at the first broken rule. parseURL cuts off the fragment, the
 * scheme, the query and the authority in that order, and what remains is the path. Host, path and
 * fragment go through unescape, each under its own mode, while the query is stored still escaped.
 * hostname and port split the stored host anew on each call.
 */
#include "base/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace kv {
namespace {

// Selects the rules of unescape: Host and Zone limit both the escapes and the raw ASCII bytes,
// while Path and Fragment take any well-formed escape and any raw byte.
enum class Mode { Host, Zone, Path, Fragment };

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(unsigned char c) { return std::isalnum(c) && c < 0x80; }

// An ASCII byte that may stand unescaped in a host.
bool hostByte(unsigned char c) {
  if (isAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// Decodes percent escapes; nullopt on a broken escape or a byte the mode does not allow.
std::optional<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text, so a "%4" at the end is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A first digit of 8 or more means a byte beyond ASCII: in a host, %C3 (hi 12, v 195) is
      // decoded, while %41 (hi 4, v 65) is refused.
      const int v = hi * 16 + lo;
      const bool percent = s.substr(i, 3) == "%25";
      // A host may escape only non-ASCII bytes ("%25" introduces a zone); a zone may escape only
      // what it could hold unescaped, and a space.
      if (mode == Mode::Host && hi < 8 && !percent) return std::nullopt;
      if (mode == Mode::Zone && !percent && v != ' ' && !(v < 0x80 && hostByte(static_cast<unsigned char>(v))))
        return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && !hostByte(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view p) {
  // Only the form is checked, not the size of the number. A lone ":" passes as well, so port() can
  // be empty although the host ends in a colon.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validIPv6(const std::string& text) {
  // inet_pton takes no zone, so fe80::1%eth0 is tested as fe80::1.
  std::string addr = text.substr(0, text.find('%'));
  in6_addr out{};
  return !addr.empty() && inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return std::nullopt;
    std::string_view inside = host.substr(1, close - 1);
    // The zone keeps its "%25", which decodes to "%". For "[fe80::1%25eth0]:80" the address is
    // "fe80::1", the zone text "%eth0" and the rest "]:80", which join to "[fe80::1%eth0]:80".
    size_t zone = inside.find("%25");
    auto addr = unescape(inside.substr(0, zone), Mode::Host);
    if (!addr) return std::nullopt;
    std::string zoneText;
    if (zone != std::string_view::npos) {
      auto z = unescape(inside.substr(zone), Mode::Zone);
      if (!z) return std::nullopt;
      zoneText = *z;
    }
    if (!validIPv6(*addr + zoneText)) return std::nullopt;
    auto rest = unescape(host.substr(close), Mode::Host);
    if (!rest) return std::nullopt;
    return "[" + *addr + zoneText + *rest;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return std::nullopt;
  return unescape(host, Mode::Host);
}

// Splits "host:port" where the part after the last ":" is a valid port.
std::pair<std::string, std::string> splitHostPort(const std::string& hostPort) {
  std::string host = hostPort, port;
  size_t colon = hostPort.rfind(':');
  // A colon inside brackets is no port separator: in "[::1]" the last colon is followed by "1]",
  // which is not all digits, so nothing is cut and only the brackets go. "[::1]:80" gives "::1"
  // and "80".
  if (colon != std::string::npos && validOptionalPort(std::string_view(hostPort).substr(colon))) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string ParsedURL::hostname() const { return splitHostPort(host).first; }
std::string ParsedURL::port() const { return splitHostPort(host).second; }

std::optional<ParsedURL> parseURL(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  ParsedURL u;
  size_t hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);
  if (hash != std::string_view::npos) {
    u.hasFragment = true;
    // Decoded only as a check: a broken escape refuses the whole URL, and the fragment's text is
    // not kept.
    if (!unescape(raw.substr(hash + 1), Mode::Fragment)) return std::nullopt;
  }

  // The scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c) && c < 0x80) continue;
    // A digit or sign in first place ends the scan without a scheme, as does the "/" in "a/b:c",
    // so a colon later in a path is not taken for the end of a scheme.
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char x) { return std::tolower(x); });
      rest.remove_prefix(i + 1);
    }
    break;
  }

  // The query goes before the authority is read, so a "/" or "@" inside it cannot shift the host.
  // It starts at the first "?": "/a?b?" gives "b?", and "/a?" leaves it empty.
  if (rest.size() > 0 && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // An opaque URL ("https:host") or a relative one has no authority.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      // Only the presence of user information is recorded; the text before the last "@" is
      // dropped.
      u.hasUser = true;
      authority.remove_prefix(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

}  // namespace kv
