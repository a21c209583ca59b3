// The default window icon, drawn here: a teal rounded square with a light wing and a head, with
// edges smoothed by coverage. No image file is involved.
#include "desktop/core/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace kv::desktop {
namespace {

struct Colour {
  double r, g, b;
};
constexpr Colour kTeal{8, 124, 110};
constexpr Colour kLight{224, 242, 236};

double coverage(double distanceInside) { return std::clamp(distanceInside + 0.5, 0.0, 1.0); }

// Signed distance (positive inside) of a rounded square of side 30 at (1, 1) with radius 7.
double insideSquare(double x, double y) {
  const double half = 15, radius = 7, cx = 16, cy = 16;
  double qx = std::abs(x - cx) - (half - radius);
  double qy = std::abs(y - cy) - (half - radius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0);
  return radius - outside;
}

double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
}

// The wing: two strokes meeting at the top, 3.2 px wide; the head: a disc of radius 2.4.
double insideMark(double x, double y) {
  const double half = 1.6;
  double wing = half - std::min(segmentDistance(x, y, 8, 22, 16, 13), segmentDistance(x, y, 16, 13, 24, 22));
  double head = 2.4 - std::hypot(x - 16, y - 7.5);
  return std::max(wing, head);
}

std::string draw() {
  std::string out(kAppIconSize * kAppIconSize * 4, '\0');
  for (int y = 0; y < kAppIconSize; ++y) {
    for (int x = 0; x < kAppIconSize; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double square = coverage(insideSquare(px, py));
      double mark = coverage(insideMark(px, py)) * square;
      Colour c{kTeal.r + (kLight.r - kTeal.r) * mark, kTeal.g + (kLight.g - kTeal.g) * mark,
               kTeal.b + (kLight.b - kTeal.b) * mark};
      auto* p = &out[static_cast<size_t>((y * kAppIconSize + x) * 4)];
      p[0] = static_cast<char>(std::lround(c.r));
      p[1] = static_cast<char>(std::lround(c.g));
      p[2] = static_cast<char>(std::lround(c.b));
      p[3] = static_cast<char>(std::lround(square * 255));
    }
  }
  return out;
}

}  // namespace

const std::string& appIconRGBA() {
  static const std::string pixels = draw();
  return pixels;
}

}  // namespace kv::desktop
