// The callbacks that the program's entry installs itself (besides the run and window events of app_events).
#pragma once

#include <string>
#include <vector>

namespace kv::desktop {

struct AppState;

// A second start of the program for this user, on the running instance's UI thread: its server
// links are queued, "main" is brought forward, and the page is told when anything waits.
// `workingDir` is not used.
void single_instance_callback(AppState& app, const std::vector<std::string>& commandLine, const std::string& workingDir);

}  // namespace kv::desktop
