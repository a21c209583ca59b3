// The default window icon: our own 32 × 32 drawing, 4,096 bytes of 8-bit RGBA pixels, row by row
// from the top left, not premultiplied. Windows that set no icon of their own use it.
#pragma once

#include <string>

namespace kv::desktop {

inline constexpr int kAppIconSize = 32;

// The pixels; made once on first use.
const std::string& appIconRGBA();

}  // namespace kv::desktop
