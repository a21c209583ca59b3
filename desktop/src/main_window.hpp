// The window "main" as other parts reach it: brought forward and sent a payload-less event.
#pragma once

#include "base/errors.hpp"

#include <string>

namespace kv::desktop {

struct AppState;

// Un-minimises, shows and focuses "main", in this order; each failure is ignored. Nothing happens
// when "main" does not exist.
void show_main_window(AppState& app);
// Sends `event` with a null payload to "main"; the shell's refusal (an event name it does not
// take, an ended loop) is the error.
Err emit_to_main(AppState& app, const std::string& event);

}  // namespace kv::desktop
