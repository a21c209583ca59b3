// The windowed program: the application context on a thread of its own, one instance per user
// (GApplication on the identifier; a second start hands its command line to the first and ends
// with 0), set-up before "main" is shown, the tray, and the ways the event loop ends.
#pragma once

namespace kv::desktop {

// Returns the process's exit code (a failure to start is 101, a failed set-up 1).
int run_windowed(int argc, char** argv);

}  // namespace kv::desktop
