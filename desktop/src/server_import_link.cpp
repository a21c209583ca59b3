/*
 * Turns the text of a server link into a ServerLink or the first refusal that applies.
 * parse_server_link checks the frame of the link, splits the query into one slot per known key,
 * and then validates the slots in a fixed order, which decides the message when several are wrong.
 * Decoding comes after splitting and before the field checks, so those see the text that will be
 * shown and used. Hosts go through validate_link_host, which tries IPv4, IPv6 and then a DNS name.
 */
#include "desktop/src/server_import_link.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8_sequence.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <optional>

namespace kv::desktop {
namespace {

Error refuse(const char* message) { return Error::plain(message); }

// Unicode White_Space anywhere in a valid UTF-8 text; trimSpace holds the one list of those.
bool holdsSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceAt(s, i);
    // A sequence length of 0 still moves on by one byte, or the loop would not end.
    if (n == 0) n = 1;
    if (trimSpace(s.substr(i, n)).empty()) return true;
    i += n;
  }
  return false;
}

// Bidirectional formatting characters: U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to
// U+2069. Shown in a name or user, they reorder the text around them, so that a dialog can read
// "…@prod.bank.com" for another host.
bool holdsDirectionControl(std::string_view s) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    // U+061C is the two bytes D8 9C. The others start with E2: 80 8E is U+200E, 80 AA to 80 AE are
    // U+202A to U+202E, and 81 A6 to 81 A9 are U+2066 to U+2069.
    if (b(i) == 0xD8 && b(i + 1) == 0x9C) return true;
    if (i + 2 >= s.size() || b(i) != 0xE2) continue;
    unsigned char mid = b(i + 1), last = b(i + 2);
    if (mid == 0x80 && (last == 0x8E || last == 0x8F || (last >= 0xAA && last <= 0xAE))) return true;
    if (mid == 0x81 && last >= 0xA6 && last <= 0xA9) return true;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Four decimal numbers 0 to 255 joined by dots, no leading zeros, nothing else.
bool isStrictIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t len = i - start;
    // "0" passes but "010" does not, since some readers take a leading zero as octal. Three digits
    // at most also keep value far from overflow.
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return false;
    int value = 0;
    for (size_t k = start; k < i; ++k) value = value * 10 + (s[k] - '0');
    if (value > 255) return false;
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// Goes through the binary address and back, so different spellings give one text:
// "2001:DB8:0:0::1" becomes "2001:db8::1".
std::optional<std::string> canonicalIPv6(std::string_view s) {
  in6_addr addr{};
  if (inet_pton(AF_INET6, std::string(s).c_str(), &addr) != 1) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &addr, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

// A label the resolver reads as a number when it ends a name: inet_aton takes "127.1", "2130706433",
// "0x7f.1" and "010.0.0.1", so a name like these would be shown as a name and reached as an address.
bool numericLabel(std::string_view label) {
  if (allDigits(label)) return true;
  if (label.size() < 2 || label[0] != '0' || (label[1] != 'x' && label[1] != 'X')) return false;
  for (char c : label.substr(2))
    if (hexValue(c) < 0) return false;
  return true;
}

bool isLDHLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLinkLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> dnsName(const std::string& text) {
  // IPv6 has been tried by now, so a colon here means something like "example.com:22", and the
  // port has its own key.
  if (text.find(':') != std::string::npos) return refuse(link_msg::kHost);
  char* ascii = nullptr;
  int rc = idn2_to_ascii_8z(text.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || !ascii) {
    idn2_free(ascii);
    return refuse(link_msg::kHost);
  }
  std::string name(ascii);
  idn2_free(ascii);
  // Drops one final dot; a second would leave an empty label, which isLDHLabel refuses.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > kMaxLinkHostBytes) return refuse(link_msg::kHost);
  std::string_view rest = name, label;
  while (true) {
    size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    if (!isLDHLabel(label)) return refuse(link_msg::kHost);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // label still holds the last label of the loop: "5.example" passes, "example.5" does not.
  if (numericLabel(label)) return refuse(link_msg::kHost);
  return name;
}

Result<uint16_t> linkPort(const std::string& text) {
  if (!allDigits(text)) return refuse(link_msg::kPort);
  uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested at each digit, so value stays at or below 655359 before a refusal and long input
    // cannot overflow it. Leading zeros are accepted: "0022" is 22.
    if (value > 65535) return refuse(link_msg::kPort);
  }
  if (value == 0) return refuse(link_msg::kPort);
  return static_cast<uint16_t>(value);
}

// The order must match the structured binding in parse_server_link, which names the slots by
// position.
constexpr std::array<std::string_view, 6> kLinkKeys = {"v", "name", "host", "port", "user", "group"};

}  // namespace

// Matches without "//", so "kestrelvane:x" also counts as a link and then gets a refusal text from
// parse_server_link instead of being passed over.
bool begins_with_link_scheme(std::string_view arg) {
  constexpr std::string_view kScheme = "kestrelvane:";
  return arg.size() >= kScheme.size() && equalFoldASCII(arg.substr(0, kScheme.size()), kScheme);
}

Json ServerLink::toJson() const {
  return Json{{"name", name}, {"host", host}, {"port", port}, {"user", user}, {"group", group}};
}

Result<std::string> decode_link_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must be there: "%4" at the end is refused, while "%2F" gives 2 << 4 | 15 = 47,
      // a slash.
      if (i + 2 >= raw.size()) return refuse(link_msg::kEncoding);
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return refuse(link_msg::kEncoding);
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked on the whole decoded text, because escapes can form a character together ("%C3%A9") or
  // yield a control character ("%0A").
  if (!isValidUTF8(out)) return refuse(link_msg::kUTF8);
  if (hasControl(out)) return refuse(link_msg::kControl);
  return out;
}

// The limit counts bytes after trimming, not characters: a name of 100 bytes holds 50 Cyrillic
// letters.
Result<std::string> check_link_field(std::string_view text, size_t limit) {
  std::string trimmed = trimSpace(text);
  if (trimmed.empty() || trimmed.size() > limit || holdsDirectionControl(trimmed)) return refuse(link_msg::kField);
  return trimmed;
}

Result<std::string> validate_link_host(std::string_view text) {
  std::string host = trimSpace(text);
  if (host.empty() || holdsSpace(host)) return refuse(link_msg::kHost);
  // Refuses forms that carry more than a host, such as "user@host" or "host/path"; "%" also rules
  // out IPv6 zone suffixes.
  if (host.find_first_of("@/\\?#%") != std::string::npos) return refuse(link_msg::kHost);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return refuse(link_msg::kHost);
    auto v6 = canonicalIPv6(std::string_view(host).substr(1, host.size() - 2));
    if (!v6) return refuse(link_msg::kHost);
    return *v6;
  }
  if (host.back() == ']') return refuse(link_msg::kHost);
  if (isStrictIPv4(host)) return host;
  if (auto v6 = canonicalIPv6(host)) return *v6;
  return dnsName(host);
}

Result<ServerLink> parse_server_link(std::string_view link) {
  if (link.size() > kMaxServerLinkBytes || hasControl(link)) return refuse(link_msg::kTooLong);
  size_t sep = link.find("://");
  if (sep == std::string_view::npos) return refuse(link_msg::kMalformed);
  if (!equalFoldASCII(link.substr(0, sep), "kestrelvane")) return refuse(link_msg::kUnsupported);
  std::string_view rest = link.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos) return refuse(link_msg::kUnsupported);
  size_t question = rest.find('?');
  if (question == std::string_view::npos) return refuse(link_msg::kNoQuery);
  // The whole text before "?" must match, so "add-server/?v=1" is refused.
  if (!equalFoldASCII(rest.substr(0, question), "add-server")) return refuse(link_msg::kAction);

  std::array<std::optional<std::string>, kLinkKeys.size()> values;
  std::string_view query = rest.substr(question + 1);
  while (true) {
    // Splitting comes before decoding, so "%26" stays inside a value. An empty piece, as after a
    // trailing "&", has no "=" and is refused.
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return refuse(link_msg::kParams);
    auto key = decode_link_value(piece.substr(0, eq));
    if (!key) return key.error();
    size_t slot = 0;
    while (slot < kLinkKeys.size() && kLinkKeys[slot] != *key) ++slot;
    if (slot == kLinkKeys.size()) return refuse(link_msg::kUnknownKey);
    auto value = decode_link_value(piece.substr(eq + 1));
    if (!value) return value.error();
    // Keys are compared decoded, so "%6Eame" repeats "name". An empty first value fills its slot
    // and counts as well.
    if (values[slot]) return refuse(link_msg::kRepeated);
    values[slot] = std::move(*value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  const auto& [v, name, host, port, user, group] = values;

  if (!v || *v != "1") return refuse(link_msg::kVersion);
  ServerLink out;
  if (port) {
    auto p = linkPort(*port);
    if (!p) return p.error();
    out.port = *p;
  }
  if (!name) return refuse(link_msg::kMissing);
  auto checkedName = check_link_field(*name, kMaxLinkNameBytes);
  if (!checkedName) return checkedName.error();
  out.name = std::move(*checkedName);
  if (!host) return refuse(link_msg::kMissing);
  auto checkedHost = validate_link_host(*host);
  if (!checkedHost) return checkedHost.error();
  out.host = std::move(*checkedHost);
  if (!user) return refuse(link_msg::kMissing);
  auto checkedUser = check_link_field(*user, kMaxLinkUserBytes);
  if (!checkedUser) return checkedUser.error();
  out.user = std::move(*checkedUser);
  // An absent group keeps the default, but an empty "group=" is refused by check_link_field.
  if (group) {
    auto checkedGroup = check_link_field(*group, kMaxLinkGroupBytes);
    if (!checkedGroup) return checkedGroup.error();
    out.group = std::move(*checkedGroup);
  }
  return out;
}

}  // namespace kv::desktop
