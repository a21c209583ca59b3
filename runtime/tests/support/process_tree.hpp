// Waiting on a condition, and the processes below a process (to cut a connection's sshd).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace kvtest {

// Polls `done` every 50 ms until it holds (true) or the limit has passed (false).
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Every process below `root`, found through the parent ids in /proc.
std::vector<pid_t> descendantsOf(pid_t root);

}  // namespace kvtest
