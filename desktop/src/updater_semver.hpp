// Semantic versions (SemVer 2.0): parsing and precedence, the one parser of the updater.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::desktop {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build-metadata identifiers, empty when none
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no white space, no leading "v", no leading zeros in
// numbers, non-empty identifiers of [0-9A-Za-z-]. nullopt for anything else.
std::optional<SemVer> parseSemVer(std::string_view text);

// Precedence: -1, 0, 1. Numbers, then pre-release (a version without one ranks higher); build
// metadata breaks a tie last, compared like pre-release identifiers, so that only equal versions
// compare 0.
int compareSemVer(const SemVer& a, const SemVer& b);

}  // namespace kv::desktop
