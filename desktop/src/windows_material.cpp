/*
 * Turns a page's material request into a checked, clamped form, applies it in a UI step and
 * replies with a JSON object. set_window_material checks the values first, so bad numbers are
 * refused before a step is posted. apply_window_material then compares the request with the
 * window's record under the materials mutex and reuses a stored outcome when they match. A request
 * with an effect stores no outcome and is therefore worked out anew each time.
 */
#include "desktop/src/windows_material.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/core/ui_step.hpp"

#include <algorithm>
#include <cmath>
#include <future>

namespace kv::desktop {

Result<MaterialRequest> material_request(const std::string& window, double transparency, double blur, Theme theme) {
  // Must come before the clamping: std::max(0.0, NaN) gives 0.0, so a NaN would otherwise pass as
  // a valid 0, and infinity as the upper limit.
  if (!std::isfinite(transparency) || !std::isfinite(blur)) return Error::plain("Material values must be finite");
  MaterialRequest r;
  r.window = window;
  r.transparency = std::min(kMaxTransparency, std::max(0.0, transparency));
  r.blur = std::min(kMaxBlur, std::max(0.0, blur));
  // With transparency 0.5 and blur 12 this is 12 * 0.5 * 0.5 / 24 = 0.125. Without transparency it
  // is 0 whatever the blur.
  r.effectAlpha = r.transparency > 0 ? r.blur * (1 - r.transparency) * (1 - r.transparency) / kMaxBlur : 0;
  r.theme = theme;
  return r;
}

namespace {

// The numbers and theme come from the current request and only the outcome may be a stored one, so
// a reused record still reports what was asked this time.
Json replyObject(const MaterialRequest& r, const MaterialOutcome& o) {
  Json out = Json::object();
  out["blurMode"] = "system";
  out["effectAlpha"] = r.effectAlpha;
  out["material"] = o.material;
  if (o.fallback) out["materialFallback"] = *o.fallback;
  out["native"] = o.native;
  out["requestedBlur"] = r.blur;
  out["systemManaged"] = o.systemManaged;
  out["theme"] = r.theme == Theme::kDark ? "dark" : "light";
  out["transparency"] = r.transparency;
  return out;
}

}  // namespace

Result<Json> apply_window_material(AppState& app, const MaterialRequest& r) {
  if (!app.shell.windowState(r.window)) return Error::plain("window not found");
  bool effect = r.transparency > 0 && r.blur > 0;
  // An effectAlpha of 0.125 gives 31.875, rounded to 32.
  double alpha = std::clamp(std::round(r.effectAlpha * 255), 0.0, 255.0);
  // The only effect that could exist without a system backdrop is the tinted blur.
  MaterialKind kind = effect ? MaterialKind::kBlur : MaterialKind::kNone;
  uint8_t tint = kind == MaterialKind::kBlur ? static_cast<uint8_t>(alpha) : 0;
  // Theme counts only with an effect, so switching between light and dark without one still
  // matches the record.
  bool dark = r.theme == Theme::kDark && effect;

  std::lock_guard lock(app.materials->mu);
  // A first request creates the record here. Its empty outcome keeps the default values from
  // passing as a match below.
  MaterialRecord& rec = app.materials->records[r.window];
  if (rec.outcome && rec.dark == dark && rec.kind == kind && rec.tintAlpha == tint) return replyObject(r, *rec.outcome);
  rec.outcome.reset();
  rec.applied = MaterialKind::kNone;  // nothing is ever put on a window here, so nothing to clear
  if (kind == MaterialKind::kNone) {
    rec.dark = dark;
    rec.kind = kind;
    rec.tintAlpha = tint;
    rec.outcome = MaterialOutcome{"none", false, false, std::nullopt};
    return replyObject(r, *rec.outcome);
  }
  // No blur behind a window on this desktop: the fallback, and no outcome kept, so that the next
  // request tries again.
  return replyObject(r, MaterialOutcome{"none", false, false, std::string(kMaterialFallbackText)});
}

void set_window_material(AppState& app, const std::string& window, double transparency, double blur, Theme theme,
                         std::function<void(Result<Json>)> reply) {
  auto request = material_request(window, transparency, blur, theme);
  if (!request) return reply(request.error());
  // The request is captured by copy because this function may have returned before the step runs;
  // app is captured by reference and must outlive it.
  runUIStep<Result<Json>>(
      app, [&app, r = *request](Answer<Result<Json>> answer) { answer(apply_window_material(app, r)); },
      [reply](JobOutcome<Result<Json>> o, bool posted) {
        if (o.value) return reply(std::move(*o.value));
        if (!posted) return reply(Error::plain(o.failure));
        // A promise dropped without an answer is known only by its standard message text, so that
        // text is compared to tell an interrupted step from a failed one.
        bool interrupted = o.failure == std::future_error(std::future_errc::broken_promise).what();
        reply(Error::plain(interrupted ? "Window material change was interrupted" : "Window material task failed"));
      });
}

// Without this, a later window with the same label would be answered from the old record. A label
// with no record is no error.
void forget_window_material(AppState& app, const std::string& label) {
  std::lock_guard lock(app.materials->mu);
  app.materials->records.erase(label);
}

}  // namespace kv::desktop
