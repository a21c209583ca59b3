// The tray: an ayatana AppIndicator with the menu "tray-open", "tray-sessions" (disabled, its
// text the session count), a separator and "tray-quit". The API has no tooltip, so the title
// carries "Kestrelvane · <status>"; a secondary activation (the left click where the host offers
// one) is "tray-open". The application's trayHosted follows whether a tray host shows the icon.
// UI thread only.
#pragma once

#include "base/errors.hpp"

#include <memory>
#include <string>

namespace kv::desktop {

struct AppState;

class TrayIndicator {
 public:
  ~TrayIndicator();
  // build_tray: the menu and the indicator, its icon taken from `iconFolder`; then the status
  // loop (a refresh now, then 10 s after each refresh ends).
  static Result<std::unique_ptr<TrayIndicator>> build(AppState& app, const std::string& iconFolder);

  struct Parts;

 private:
  TrayIndicator() = default;
  std::unique_ptr<Parts> parts_;
};

}  // namespace kv::desktop
