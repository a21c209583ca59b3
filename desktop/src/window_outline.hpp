// The outline of a frameless window: a rectangle when maximised or full screen, otherwise a
// rectangle with rounded corners whose radius follows the display scale. The shell turns the
// rows below into the window's shape; nothing here knows of a toolkit.
#pragma once

#include <vector>

namespace kv::desktop {

// round(min(8, max(0.5, scale)) * 24) device pixels, half away from zero; 0 for a scale that is
// not a number.
int cornerRadius(double scale);

struct OutlineRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const OutlineRect&) const = default;
};

// What the outline of a window depends on; equal keys give equal outlines.
struct OutlineKey {
  int width = 0, height = 0, radius = 0;
  bool rectangular = false;  // maximised or full screen
  bool operator==(const OutlineKey&) const = default;
};

// The outline as rectangles, top to bottom: one rectangle when rectangular or the radius is 0, and
// otherwise one row per corner line above and below a middle band. Empty for a window of zero
// width or height. The radius is clamped to half the smaller side.
std::vector<OutlineRect> outlineRects(const OutlineKey& key);

}  // namespace kv::desktop
