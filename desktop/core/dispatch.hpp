// The command dispatcher: every command the web UI sends, looked up by name in the application's
// command table, its arguments taken by the bridge's rules, answered exactly once. Synchronous
// commands run inside invoke_handler on the UI thread; asynchronous ones run as tasks, their
// blocking work as jobs.
#pragma once

#include "desktop/core/app_state.hpp"
#include "desktop/core/bridge.hpp"

#include <string>
#include <string_view>

namespace kv::desktop {

// Handles a call from a page. Returns false, without replying, for a name that is not in the
// application's command table; the bridge then replies "Command <name> not found" (bridgeNotFound).
bool invoke_handler(AppState& app, CommandCall call);
std::string bridgeNotFound(std::string_view name);

}  // namespace kv::desktop
