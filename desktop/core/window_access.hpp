// The window rule of the application configuration: which windows may use the shell's own
// commands (event listening among them). The program's desktop commands are not subject to it.
#pragma once

#include <string_view>

namespace kv::desktop {

// True for "main" and for labels matching "terminal-local-*" (the detached terminal windows).
bool windowAccessGranted(std::string_view label);

}  // namespace kv::desktop
