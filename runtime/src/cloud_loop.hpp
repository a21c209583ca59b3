// The background sync loop: one thread, started once, that syncs the workspace and then the
// credential vault one delay after start, every period, and one delay after a local change.
#pragma once

#include <chrono>

namespace kv {

class Server;

// Starts the loop as a task of the server (once; later calls do nothing).
void startCloudLoop(Server& s, std::chrono::milliseconds period, std::chrono::milliseconds delay);
// A local change: the loop runs a pass one delay from now (a burst of wakes gives one pass).
void wakeCloudLoop(Server& s);
// Stops the loop and, when it was started, waits for its pass in flight to end (Close).
void stopCloudLoop(Server& s);

}  // namespace kv
