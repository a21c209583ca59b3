// Window material: the theme, transparency and blur a page asks for its window's background. No
// system backdrop and no blur behind a window exist on this desktop, so a request with an effect
// is answered with the fallback form and none is kept; the values are still checked, clamped and
// reported, and each window's last request is remembered by label until the window goes.
#pragma once

#include "desktop/core/bridge.hpp"
#include "base/errors.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kv::desktop {

struct AppState;

inline constexpr double kMaxTransparency = 0.8;
inline constexpr double kMaxBlur = 24;
inline constexpr const char* kMaterialFallbackText = "Window blur unavailable on this desktop";

enum class MaterialKind { kNone, kBlur, kSystemBackdrop };

struct MaterialOutcome {
  std::string material;  // "acrylic", "blur" or "none"
  bool native = false;
  bool systemManaged = false;
  std::optional<std::string> fallback;  // never kept in a record
};

struct MaterialRecord {
  bool dark = false;
  MaterialKind kind = MaterialKind::kNone;
  uint8_t tintAlpha = 0;
  std::optional<MaterialOutcome> outcome;
  MaterialKind applied = MaterialKind::kNone;  // what is on the window now
};

struct Materials {
  std::mutex mu;
  std::map<std::string, MaterialRecord> records;  // by window label
};

// A request after the finite check and clamping.
struct MaterialRequest {
  std::string window;
  double transparency = 0;  // 0..0.8
  double blur = 0;          // 0..24
  double effectAlpha = 0;   // blur * (1 - transparency)^2 / 24 when transparency > 0
  Theme theme = Theme::kLight;
};

// Checks and clamps; "Material values must be finite" for NaN or infinity.
Result<MaterialRequest> material_request(const std::string& window, double transparency, double blur, Theme theme);
// The UI-thread step: updates the window's record and builds the reply object (keys in byte
// order). Fails with the shell's text when the window does not exist.
Result<Json> apply_window_material(AppState& app, const MaterialRequest& request);
// set_window_material: the UI-thread step posted, its answer awaited in a blocking job.
void set_window_material(AppState& app, const std::string& window, double transparency, double blur, Theme theme,
                         std::function<void(Result<Json>)> reply);
// D2: the record of a destroyed window goes.
void forget_window_material(AppState& app, const std::string& label);

}  // namespace kv::desktop
