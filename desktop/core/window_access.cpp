/*
 * Decides by the label's text alone; substr clamps, so a label shorter than the prefix simply
 * compares unequal.
 */
#include "desktop/core/window_access.hpp"

namespace kv::desktop {

bool windowAccessGranted(std::string_view label) {
  constexpr std::string_view kDetachedPrefix = "terminal-local-";  // the pattern "terminal-local-*"
  return label == "main" || label.substr(0, kDetachedPrefix.size()) == kDetachedPrefix;
}

}  // namespace kv::desktop
