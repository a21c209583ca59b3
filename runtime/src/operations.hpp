// An agent operation: one remote command on its own exec channel of an open session.
// All fields are guarded by the server's `mu`.
#pragma once

#include "src/errors.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kv {

struct Operation {
  std::string ID;
  std::string SessionID;
  std::string Command;
  std::string Status;  // pending | running | completed | failed | cancelled
  std::optional<int> ExitCode;
  std::string CreatedAt;
  std::string Error;
  uint64_t order = 0;
  std::string owner;
  std::string actor;

  bool active() const { return Status == "pending" || Status == "running"; }
};

using OperationPtr = std::shared_ptr<Operation>;

// The reply copy of an operation, with or without its kept output. Caller holds the server's mu.
Json opSnapshotOutput(const Operation& op, bool includeOutput);

}  // namespace kv
