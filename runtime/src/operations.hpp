// An agent operation: one remote command on its own exec channel of an open session.
// All fields are guarded by the server's `mu`.
#pragma once

#include "base/buffer.hpp"
#include "base/errors.hpp"
#include "src/signal.hpp"
#include "src/ssh_engine.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kv {

inline constexpr size_t kOperationRingBytes = 2 * 1024 * 1024;
inline constexpr size_t kFinishedOperationsKept = 100;
inline constexpr size_t kFinishedOutputBudget = 8 * 1024 * 1024;
inline constexpr size_t kMaxCommandBytes = 16384;

struct Operation {
  std::string ID;
  std::string SessionID;
  std::string Command;
  std::string Status;  // pending | running | completed | failed | cancelled
  bool OutputTruncated = false;
  byteRing output;
  uint64_t order = 0;
  std::optional<int> ExitCode;
  std::string CreatedAt;
  std::string Error;
  std::string owner;
  std::string actor;
  std::shared_ptr<SshChannel> channel;
  OneShot done;
  std::chrono::seconds timeout{60};
  Timer timer;

  bool active() const { return Status == "pending" || Status == "running"; }
};

using OperationPtr = std::shared_ptr<Operation>;

// The reply copy of an operation, with or without its kept output. Caller holds the server's mu.
Json opSnapshotOutput(const Operation& op, bool includeOutput);
// A command as it is echoed into the user's terminal: control characters shown, never obeyed.
std::string visibleCommand(std::string_view command);
// 128 + the number of a signal named without "SIG"; -1 for a name we do not know.
int signalExitCode(const std::string& name);

}  // namespace kv
