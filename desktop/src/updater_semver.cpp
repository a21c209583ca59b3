/*
 * Parsing peels the text from the right: everything after the first '+' becomes the build
 * identifiers, everything after the first remaining '-' the pre-release ones, and what is left
 * must be three numbers parted by dots. Identifiers stay strings even when they are all digits, so
 * comparing them by length and then by text works for numbers of arbitrary size. The comparison
 * relies on the parser having refused leading zeros in pre-release numbers.
 */
#include "desktop/src/updater_semver.hpp"

#include <charconv>

namespace kv::desktop {

namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool parseNumber(std::string_view s, unsigned long long& out) {
  // A lone "0" passes, "01" does not; from_chars would take both.
  if (!isDigits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A number too large for the type sets ec, so 18446744073709551616 is refused, not wrapped.
  return ec == std::errc() && p == s.data() + s.size();
}

bool identChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// On failure `out` may already hold the earlier identifiers, so the caller must drop it. A
// trailing dot, as in "rc.", leaves an empty last piece and fails.
bool splitIdents(std::string_view s, bool numericNoLeadingZero, std::vector<std::string>& out) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!identChar(c)) return false;
    if (numericNoLeadingZero && isDigits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int compareIdents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = isDigits(a[i]), bn = isDigits(b[i]);
    if (an && bn) {
      // Fewer digits means a smaller number: "9" ranks below "10", though as text it would sort
      // after it.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::optional<SemVer> parseSemVer(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The '+' is sought first because build identifiers may contain hyphens: "1.2.3+a-b" has no
  // pre-release.
  size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!splitIdents(core.substr(plus + 1), false, v.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    if (!splitIdents(core.substr(dash + 1), true, v.pre)) return std::nullopt;
    core = core.substr(0, dash);
  }
  size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parseNumber(core.substr(0, d1), v.major) || !parseNumber(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parseNumber(core.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

int compareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // This has to precede compareIdents, which would rank the empty list lower and put 1.0.0 below
  // 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compareIdents(a.pre, b.pre)) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compareIdents(a.build, b.build);
}

}  // namespace kv::desktop
