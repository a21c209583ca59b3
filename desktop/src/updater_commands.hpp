// The update commands' bodies: each answers at once with the status or a CommandError value.
#pragma once

#include "base/errors.hpp"

namespace kv::desktop {

struct AppState;

// The reply: the status object, or the {"code","message"} failure value.
struct UpdateReply {
  bool ok = true;
  Json value;
};

UpdateReply update_status(AppState& app);
UpdateReply update_configure(AppState& app, bool automatic);
UpdateReply update_check(AppState& app);
UpdateReply update_download(AppState& app);
UpdateReply update_install(AppState& app);

}  // namespace kv::desktop
