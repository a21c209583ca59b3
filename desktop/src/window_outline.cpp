#include "desktop/src/window_outline.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kv::desktop {

int cornerRadius(double scale) {
  if (std::isnan(scale)) return 0;
  double r = std::round(std::min(8.0, std::max(0.5, scale)) * 24.0);  // std::round is half away from zero
  return static_cast<int>(std::clamp(r, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

std::vector<OutlineRect> outlineRects(const OutlineKey& key) {
  std::vector<OutlineRect> rows;
  if (key.width <= 0 || key.height <= 0) return rows;
  int r = std::min({key.radius, key.width / 2, key.height / 2});
  if (key.rectangular || r <= 0) {
    rows.push_back({0, 0, key.width, key.height});
    return rows;
  }
  // Row i of a corner starts at the first pixel whose centre lies inside the corner's circle.
  auto inset = [r](int i) {
    double dy = r - i - 0.5;
    return static_cast<int>(std::ceil(r - std::sqrt(static_cast<double>(r) * r - dy * dy) - 0.5 - 1e-9));
  };
  for (int i = 0; i < r; ++i) {
    int in = inset(i);
    rows.push_back({in, i, key.width - 2 * in, 1});
  }
  rows.push_back({0, r, key.width, key.height - 2 * r});
  for (int i = r - 1; i >= 0; --i) {
    int in = inset(i);
    rows.push_back({in, key.height - 1 - i, key.width - 2 * in, 1});
  }
  return rows;
}

}  // namespace kv::desktop
