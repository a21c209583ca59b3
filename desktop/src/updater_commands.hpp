// The update commands' bodies: each answers at once with the status or a CommandError value.
#pragma once

#include "desktop/core/command_table.hpp"
#include "base/errors.hpp"

#include <variant>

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

struct RuntimeService;
struct CommandError;
// One call of the runtime's update handshake: its result, or the CommandError it reads as.
std::variant<Json, CommandError> update_rpc(const RuntimeService& rt, const char* method, const Json& params);

// update_*: the rows of the bodies above.
CommandTable updateCommands();

}  // namespace kv::desktop
