// An agent operation: one remote command on its own exec channel of an open session.
// All fields are guarded by the server's `mu`.
#pragma once

#include "base/actor.hpp"
#include "base/buffer.hpp"
#include "base/errors.hpp"
#include "base/private_values.hpp"
#include "src/signal.hpp"
#include "src/ssh_engine.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv {

inline constexpr size_t kOperationRingBytes = 2 * 1024 * 1024;
inline constexpr size_t kFinishedOperationsKept = 100;
inline constexpr size_t kFinishedOutputBudget = 8 * 1024 * 1024;
inline constexpr size_t kMaxCommandBytes = 16384;
// How long after a runbook run's end the session rings go on looking for its private values: a
// job the run left behind, a log it wrote or a command that prints what it gathered at its end
// may still show them.
inline constexpr auto kRunWatchAfterEnd = std::chrono::minutes(10);

struct Operation {
  std::string id;
  std::string sessionId;
  std::string command;
  std::string status;  // pending | running | completed | failed | cancelled
  bool outputTruncated = false;
  byteRing output;
  // The private values of the runbook it runs and of the runs active or recently ended meanwhile,
  // looked for in its output until it ends.
  PrivateValues privateValues;
  uint64_t order = 0;
  std::optional<int> exitCode;
  std::string createdAt;
  std::string error;
  std::string owner;
  Actor actor = Actor::Human;
  std::shared_ptr<SshChannel> channel;
  OneShot done;
  std::chrono::seconds timeout{60};
  Timer timer;

  bool active() const { return status == "pending" || status == "running"; }
};

using OperationPtr = std::shared_ptr<Operation>;

// Every operation the service knows, with the rules of what is kept. Guarded by the server's mu.
class OperationTable {
 public:
  // Numbers the operation in creation order and adds it, then prunes.
  void add(const OperationPtr& op);
  Result<OperationPtr> find(const std::string& id) const;
  // The session's pending or running operations.
  std::vector<OperationPtr> activeOf(const std::string& sessionId) const;
  bool anyActive() const;
  // Every operation, newest first.
  std::vector<OperationPtr> newestFirst() const;
  size_t size() const { return byId_.size(); }

  // Keeps the newest kFinishedOperationsKept finished operations and, newest first, at most
  // kFinishedOutputBudget bytes of their output; older output is dropped and marked truncated.
  void prune();

  // The private values of the runbook runs that ended less than kRunWatchAfterEnd ago, each until
  // that time: what a ring that starts meanwhile looks for, whether or not its operation is kept.
  PrivateValues endedRuns;
  // Ends the ended runs' watches in time (see armRunWatchSweep); its next firing.
  Timer runWatchSweep;
  std::optional<std::chrono::steady_clock::time_point> runWatchSweepAt;

 private:
  std::map<std::string, OperationPtr> byId_;
  uint64_t lastOrder_ = 0;
};

// Marks a pending or running operation cancelled and wakes whoever waits for its end; false when
// it had ended already. The caller (holding mu) stops its channel and records the activity.
bool markCancelled(Operation& op);

// The reply copy of an operation, with or without its kept output, for the reader's actor: an
// agent's copy has the output's private-key blocks and private values replaced. Caller holds the
// server's mu.
Json opSnapshotOutput(Operation& op, bool includeOutput, Actor reader);
// The ways a private value given to a command may show in its output and in the terminal's echo
// of the command: as it is and as the one shell word a runbook makes of it, each also as the echo
// writes it, and each piece of eight bytes or more between the bytes that some quoting may write
// otherwise (all but ASCII letters, digits and "-._~"), which output that quotes the value again
// keeps whole.
std::vector<std::string> privateValueForms(const std::vector<std::string>& values);
// Makes `values` (a ring's) look for the forms of every running operation that watches its own
// private values and of every run that ended less than kRunWatchAfterEnd ago. The caller holds the
// server's mu, and the ring's lock when that is another.
void watchActiveRuns(const OperationTable& operations, PrivateValues& values);
// A command as it is echoed into the user's terminal: control characters shown, never obeyed.
std::string visibleCommand(std::string_view command);
// 128 + the number of a signal named without "SIG"; -1 for a name we do not know.
int signalExitCode(const std::string& name);

}  // namespace kv
