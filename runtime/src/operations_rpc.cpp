// Agent operations under the session's policy and the user's approval: operation.* and
// session.policy/takeover.
#include "src/operations_rpc.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/wipe.hpp"
#include "src/operations.hpp"
#include "src/session_params.hpp"
#include "src/project_activity.hpp"
#include "src/project_runbook.hpp"
#include "src/server.hpp"
#include "src/vocabulary.hpp"
#include "src/session_reads.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kv {
namespace {

constexpr const char* kOpeningBanner = "\r\n[Kestrelvane agent · isolated SSH exec, not the interactive shell]\r\n$ ";
constexpr auto kCloseTimeout = std::chrono::seconds(5);

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

void appendOperationOutput(Server& server, Operation& op, std::string_view bytes);
void execute(Server& server, const OperationPtr& op, const SessionPtr& s);
void cancelLocked(const CancelReach& reach, Operation& op);

// Output of the command: kept in the operation's ring while it runs, and shown in the terminal.
class OperationWriter : public ChannelSink {
 public:
  OperationWriter(Server& server, OperationPtr op, SessionPtr session)
      : server_(server), op_(std::move(op)), session_(std::move(session)) {}
  void onOutput(Stream, std::string_view bytes) override {
    appendOperationOutput(server_, *op_, bytes);
    session_->Write(bytes);
  }

 private:
  Server& server_;
  OperationPtr op_;
  SessionPtr session_;
};

// Output of a running operation, kept in its own ring. Takes mu.
void appendOperationOutput(Server& server, Operation& op, std::string_view bytes) {
  std::lock_guard<std::mutex> lk(server.mu);
  if (op.status != "running") return;
  op.output.append(bytes, kOperationRingBytes);
  op.privateValues.noteAppend(op.output, bytes.size());
}

// A run of a project runbook: the runtime prepares the command itself, so that it knows which of
// the values no agent may read, and runs it only when it is the command the caller was shown.
struct RunbookRun {
  std::string projectId;
  std::string runbookId;
  std::map<std::string, std::string> parameters;
  bool given() const { return !projectId.empty() || !runbookId.empty() || !parameters.empty(); }
  ~RunbookRun() {  // the parameters may hold private values
    for (auto& [name, value] : parameters) wipeCapacity(value);
  }
};

// The private values of the run's preparation; none for a plain command. Refused when the runbook
// no longer prepares to `command`.
Result<std::vector<std::string>> runbookPrivateValues(ServerCall& ctx, const RunbookRun& run,
                                                      const std::string& command) {
  if (!run.given()) return std::vector<std::string>{};
  auto prepared =
      prepareRunbookRun(ctx.server.projects(), ctx.server.mu, run.projectId, run.runbookId, run.parameters, ctx.actor);
  if (!prepared) return prepared.error();
  const bool same = prepared->command == command;
  wipeCapacity(prepared->command);
  if (!same) {
    for (auto& v : prepared->privateValues) wipeCapacity(v);
    return RPCError{code::CONFLICT, "The runbook changed since its command was prepared; prepare it again", {}};
  }
  return std::move(prepared->privateValues);
}

// The parameters of operation.get, operation.interrupt and operation.approve.
struct OperationParams {
  std::string operationId;
  bool allow = false;
};

Err decodeOperationParams(std::string_view raw, OperationParams& p) {
  Decoder d;
  d.field("operationId", &p.operationId).field("allow", &p.allow);
  return d.decode(raw);
}

// The parameters of the family's session rows: operation.run, session.policy and session.takeover.
struct OperationSessionParams {
  std::string sessionId;
  std::string command;
  int64_t timeoutSeconds = 0;
  std::string policy;
  std::optional<bool> readAllowed;  // absent differs from false
  bool deny = false;
};

Err decodeOperationSessionParams(std::string_view raw, OperationSessionParams& p) {
  SessionParams all;
  if (auto err = decodeSessionParams(raw, all)) return err;
  p = {std::move(all.sessionId), std::move(all.command), all.timeoutSeconds, std::move(all.policy), all.readAllowed,
       all.deny};
  return std::nullopt;
}

// The parameters of operation.run: the session rows' members, each checked for its type, and the
// runbook run that the command may come from.
struct OperationRunParams {
  std::string sessionId;
  std::string command;
  int64_t timeoutSeconds = 0;
  RunbookRun run;
};

Err decodeOperationRunParams(std::string_view raw, OperationRunParams& p) {
  SessionParams all;
  Decoder d;
  sessionParamFields(d, all);
  d.field("projectId", &p.run.projectId).field("runbookId", &p.run.runbookId).field("parameters", &p.run.parameters);
  if (auto err = d.decode(raw)) return err;
  p.sessionId = std::move(all.sessionId);
  p.command = std::move(all.command);
  p.timeoutSeconds = all.timeoutSeconds;
  return std::nullopt;
}

Result<Json> runOperation(ServerCall& ctx, const SessionPtr& s, const OperationRunParams& p) {
  if (blank(p.command) || p.command.size() > kMaxCommandBytes || p.command.find('\0') != std::string::npos ||
      !isValidUTF8(p.command))
    return RPCError{code::INVALID_COMMAND, "Provide a UTF-8 command of 1–16384 bytes", {}};
  int64_t timeout = p.timeoutSeconds == 0 ? 60 : p.timeoutSeconds;
  if (timeout < 1 || timeout > 600)
    return RPCError::invalidParams(kMsgOperationTimeout);

  auto privateValues = runbookPrivateValues(ctx, p.run, p.command);
  if (!privateValues) return privateValues.error();
  std::vector<std::string> forms = privateValueForms(*privateValues);
  for (auto& v : *privateValues) wipeCapacity(v);
  struct WipeForms {
    std::vector<std::string>& forms;
    ~WipeForms() {
      for (auto& f : forms) wipeCapacity(f);
    }
  } wipeForms{forms};

  Server& server = ctx.server;
  std::lock_guard<std::mutex> lk(server.mu);
  std::lock_guard<std::mutex> slk(s->mu);
  if (s->info.status != SessionStatus::Open) return RPCError::sessionClosed();
  if (ctx.actor == Actor::Mcp && s->info.policy == SessionPolicy::Denied)
    return RPCError{code::PERMISSION_DENIED, "Agent access is denied for this session", {}};
  if (s->writing) return RPCError{code::SESSION_BUSY, "Wait for the current terminal input write to finish", {}};
  std::string status = ctx.actor == Actor::Mcp && s->info.policy == SessionPolicy::Ask ? "pending" : "running";
  if (!server.operations().activeOf(s->info.id).empty())
    return RPCError{code::SESSION_BUSY, "This session already has an active or pending operation", {}};

  auto op = std::make_shared<Operation>();
  op->id = newID("op_");
  op->sessionId = s->info.id;
  op->command = p.command;
  op->status = status;
  op->createdAt = now();
  op->owner = ctx.client;
  op->actor = ctx.actor;
  op->timeout = std::chrono::seconds(timeout);
  op->privateValues.watch(op->id, forms);
  watchActiveRuns(server.operations(), op->privateValues);
  server.operations().add(op);
  recordActivityLocked(reachOf<ProjectState>(server), s->conn.id, "operation." + status,
                       "Operation " + op->id + " · " + status, op->actor);
  if (status == "running") {
    s->info.control = SessionControl::Agent;
    s->activeOperation = op->id;
    server.startTask([&server, op, s] { execute(server, op, s); });
  }
  return opSnapshotOutput(*op, true, ctx.actor);
}

// Starts the search for the private values of `run` in every session ring and in the ring of every
// other operation. Takes mu and each session's lock.
void watchRunEverywhere(Server& server, const Operation& run) {
  std::lock_guard<std::mutex> lk(server.mu);
  for (const auto& other : allSessionsLocked(server.sessions())) {
    std::lock_guard<std::mutex> slk(other->mu);
    other->privateValues.watchSame(run.id, run.privateValues);
  }
  for (const auto& op : server.operations().newestFirst())
    if (op.get() != &run && op->active()) op->privateValues.watchSame(run.id, run.privateValues);
}

void sweepRunWatches(Server& server);

// Arms the sweep of the ended runs' watches for `at` unless it fires by then already. Caller holds mu.
void armRunWatchSweepLocked(Server& server, PrivateValues::Clock::time_point at) {
  OperationTable& operations = server.operations();
  if (operations.runWatchSweepAt && *operations.runWatchSweepAt <= at) return;
  operations.runWatchSweepAt = at;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - PrivateValues::Clock::now());
  operations.runWatchSweep.start(std::max(left, std::chrono::milliseconds(0)), [&server] { sweepRunWatches(server); });
}

// Ends the session rings' watches whose time is up, and those of the ended runs kept for rings
// that start later, then arms the sweep for the next end. Takes mu and each session's lock.
void sweepRunWatches(Server& server) {
  std::lock_guard<std::mutex> lk(server.mu);
  const auto now = PrivateValues::Clock::now();
  OperationTable& operations = server.operations();
  operations.endedRuns.stopEnded(now);
  std::optional<PrivateValues::Clock::time_point> next = operations.endedRuns.nextEnd();
  for (const auto& other : allSessionsLocked(server.sessions())) {
    std::lock_guard<std::mutex> slk(other->mu);
    other->privateValues.stopEnded(now, &other->output);
    if (auto end = other->privateValues.nextEnd(); end && (!next || *end < *next)) next = end;
  }
  operations.runWatchSweepAt.reset();
  if (next) armRunWatchSweepLocked(server, *next);
}

// A run that ended keeps being looked for in every session ring until `until` (and, for the rings
// that start meanwhile, in the table's ended runs); an operation that is active now looks for it
// until it ends itself. Takes mu and each session's lock.
void watchRunAfterItsEnd(Server& server, const std::string& runId, PrivateValues::Clock::time_point until) {
  std::lock_guard<std::mutex> lk(server.mu);
  for (const auto& other : allSessionsLocked(server.sessions())) {
    std::lock_guard<std::mutex> slk(other->mu);
    other->privateValues.watchUntil(runId, until);
  }
  armRunWatchSweepLocked(server, until);
}

void execute(Server& server, const OperationPtr& op, const SessionPtr& s) {
  // Every terminal and every operation looks for the run's private values from its echo on: the
  // value may show in another session to the same server (a process list, a log the run writes),
  // and sessions and operations that start meanwhile look for it too. After the end banner the
  // terminals go on for kRunWatchAfterEnd and the operations active then until their own end.
  watchRunEverywhere(server, *op);
  s->Write(kOpeningBanner + visibleCommand(op->command) + "\r\n");
  op->timer.start(op->timeout, [&server, op] {
    std::lock_guard<std::mutex> lk(server.mu);
    if (op->status != "running") return;
    op->error = "Operation timed out";
    cancelLocked(reachOf<SessionTable, OperationTable, ProjectState>(server), *op);
  });

  auto channel = s->newChannel(op->done, std::make_shared<OperationWriter>(server, op, s));
  Err failed;
  std::optional<ExitInfo> exit;
  if (channel) {
    bool stillRunning;
    {
      std::lock_guard<std::mutex> lk(server.mu);
      stillRunning = op->status == "running";
      if (stillRunning) op->channel = *channel;
    }
    if (stillRunning) {
      const Deadline end = deadlineIn(op->timeout + std::chrono::seconds(30));
      failed = (*channel)->exec(op->command, end);
      if (!failed) {
        auto closed = (*channel)->waitClosed(end);
        if (closed) exit = *closed;
        else failed = closed.error();
      }
    }
    (*channel)->close(deadlineIn(kCloseTimeout));
  } else {
    failed = channel.error();
  }

  std::string finalStatus;
  const auto watchEnd = PrivateValues::Clock::now() + kRunWatchAfterEnd;
  {
    std::lock_guard<std::mutex> lk(server.mu);
    if (op->status == "running") {
      bool ok = !failed && exit && exit->status && *exit->status == 0;
      if (ok) {
        op->status = "completed";
        op->exitCode = 0;
      } else {
        op->status = "failed";
        op->error = "Remote command failed";
        if (failed) op->error = withChannelRefusal(std::move(op->error), *failed);
        if (!failed && exit && exit->status) op->exitCode = *exit->status;
        else if (!failed && exit && !exit->signal.empty()) op->exitCode = signalExitCode(exit->signal);
        else op->exitCode = -1;
      }
      op->done.fire();
    }
    finalStatus = op->status;
    op->channel.reset();
    // Its ring is whole: it looks for nothing more. Its own values go on being looked for
    // elsewhere after the end banner (watchRunAfterItsEnd).
    if (op->privateValues.watching(op->id)) {
      server.operations().endedRuns.watchSame(op->id, op->privateValues);
      server.operations().endedRuns.watchUntil(op->id, watchEnd);
    }
    op->privateValues.stopAll(op->output);
    if (finalStatus != "cancelled")
      recordActivityLocked(reachOf<ProjectState>(server), s->conn.id, "operation." + finalStatus,
                           "Operation " + op->id + " · " + finalStatus, op->actor);
    server.operations().prune();
  }
  {
    std::lock_guard<std::mutex> slk(s->mu);
    if (s->activeOperation == op->id) {
      s->info.control = SessionControl::Human;
      s->activeOperation.clear();
    }
  }
  s->Write(fmt::format("\r\n[Kestrelvane: operation {}]\r\n", finalStatus));
  watchRunAfterItsEnd(server, op->id, watchEnd);
  op->timer.stop();
}

// Caller holds mu.
void cancelLocked(const CancelReach& reach, Operation& op) {
  const bool neverRan = op.status == "pending";
  if (!markCancelled(op)) return;
  if (neverRan) op.privateValues.stopAll(op.output);  // a running one's executor stops it
  SessionPtr s = findSessionLocked(reach.state<SessionTable>(), op.sessionId);
  if (s) recordActivityLocked(reach, s->conn.id, "operation.cancelled", "Operation " + op.id + " · cancelled", op.actor);
  if (auto ch = op.channel) {
    // A slow close must never hold mu; the remote command is asked to stop first.
    reach.services().taskStarter()([ch] {
      ch->sendSignal("TERM", deadlineIn(std::chrono::seconds(2)));
      ch->close(deadlineIn(kCloseTimeout));
    });
  }
  if (s) {
    std::lock_guard<std::mutex> slk(s->mu);
    if (s->activeOperation == op.id) {
      s->info.control = SessionControl::Human;
      s->activeOperation.clear();
    }
  }
  reach.state<OperationTable>().prune();
}

using OperationCall = FamilyCall<OperationTable>;

// The operation the caller may reach: an MCP client only its own. Caller holds mu.
Result<OperationPtr> reachableOperationLocked(const OperationTable& operations, const MethodCall& ctx,
                                              const std::string& id, const char* forbidden) {
  auto op = operations.find(id);
  if (!op) return op.error();
  if (ctx.actor == Actor::Mcp && ((*op)->actor != Actor::Mcp || (*op)->owner != ctx.client))
    return RPCError{code::FORBIDDEN, forbidden, {}};
  return op;
}

Result<Json> getOperation(OperationCall& ctx, const OperationParams& p) {
  std::lock_guard<std::mutex> lk(ctx.lock);
  auto op = reachableOperationLocked(ctx.state, ctx, p.operationId, "An MCP client can inspect only its own operations");
  if (!op) return op.error();
  return opSnapshotOutput(**op, true, ctx.actor);
}

Result<Json> interruptOperation(ReachCall<CancelReach>& ctx, const OperationParams& p) {
  std::lock_guard<std::mutex> lk(ctx.reach.lock<OperationTable>());
  auto op = reachableOperationLocked(ctx.reach.state<OperationTable>(), ctx, p.operationId,
                                     "An MCP client can interrupt only its own operations");
  if (!op) return op.error();
  cancelLocked(ctx.reach, **op);
  return opSnapshotOutput(**op, true, ctx.actor);
}

Result<Json> approveOperation(ServerCall& ctx, const OperationParams& p) {
  Server& server = ctx.server;
  std::lock_guard<std::mutex> lk(server.mu);
  auto found = server.operations().find(p.operationId);
  if (!found) return found.error();
  OperationPtr op = *found;
  if (op->status != "pending")
    return RPCError{code::INVALID_STATE, "This operation is no longer waiting for approval", {}};
  if (!p.allow) {
    cancelLocked(reachOf<SessionTable, OperationTable, ProjectState>(server), *op);
    return opSnapshotOutput(*op, true, ctx.actor);
  }
  SessionPtr s = findSessionLocked(server.sessions(), op->sessionId);
  if (!s) return RPCError::notFound("Session not found");
  {
    std::lock_guard<std::mutex> slk(s->mu);
    if (s->info.status != SessionStatus::Open || s->info.policy == SessionPolicy::Denied)
      return RPCError{code::PERMISSION_DENIED, "The session is closed or agent access was revoked", {}};
    if (s->info.control == SessionControl::Agent || s->writing)
      return RPCError{code::SESSION_BUSY, "An operation already controls this session", {}};
    s->info.control = SessionControl::Agent;
    s->activeOperation = op->id;
  }
  op->status = "running";
  recordActivityLocked(reachOf<ProjectState>(server), s->conn.id, "operation.running",
                       "Operation " + op->id + " · approved and running", op->actor);
  server.startTask([&server, op, s] { execute(server, op, s); });
  return opSnapshotOutput(*op, true, ctx.actor);
}

using SessionControlCall = ReachCall<CancelReach>;

Result<Json> setPolicy(SessionControlCall& ctx, const SessionPtr& s, const OperationSessionParams& p) {
  std::optional<SessionPolicy> policy = parsePolicy(p.policy);
  if (!policy) return RPCError::invalidParams("Policy must be ask, auto or denied");
  // One hold of mu for both steps: no operation.run can start between them.
  std::lock_guard<std::mutex> lk(ctx.reach.lock<OperationTable>());
  if (*policy == SessionPolicy::Denied) cancelSessionOperationsLocked(ctx.reach, s->info.id);
  std::lock_guard<std::mutex> slk(s->mu);
  s->info.policy = *policy;
  if (p.readAllowed) s->info.readAllowed = *p.readAllowed;
  if (*policy == SessionPolicy::Denied) s->info.readAllowed = false;
  return toJson(s->info);
}

Result<Json> takeover(SessionControlCall& ctx, const SessionPtr& s, const OperationSessionParams& p) {
  std::lock_guard<std::mutex> lk(ctx.reach.lock<OperationTable>());
  cancelSessionOperationsLocked(ctx.reach, s->info.id);
  std::lock_guard<std::mutex> slk(s->mu);
  s->info.control = SessionControl::Human;
  if (p.deny) {
    s->info.policy = SessionPolicy::Denied;
    s->info.readAllowed = false;
  }
  return toJson(s->info);
}

// The parameters of operation.list.
struct OperationListParams {
  std::optional<bool> includeOutput;  // absent means true
};

Err decodeOperationListParams(std::string_view raw, OperationListParams& p) {
  Decoder d;
  d.field("includeOutput", &p.includeOutput);
  return d.decode(raw);
}

Result<Json> operationList(OperationCall& ctx, const OperationListParams& p) {
  bool withOutput = p.includeOutput.value_or(true);
  std::lock_guard<std::mutex> lk(ctx.lock);
  Json out = Json::array();
  for (const auto& op : ctx.state.newestFirst()) out.push_back(opSnapshotOutput(*op, withOutput, ctx.actor));
  return out;
}

}  // namespace

void cancelSessionOperationsLocked(const CancelReach& reach, const std::string& sessionId) {
  for (const auto& op : reach.state<OperationTable>().activeOf(sessionId)) cancelLocked(reach, *op);
}

namespace {
const MethodRow kRows[] = {
    // Crosses into the projects (the runbook's preparation, the activity record) and the session
    // (its control, under its mu after the server's), and starts the executor, which needs both.
    {method::kOperationRun, serverRow<withParams<decodeOperationRunParams, runOperation>>},
    {method::kOperationGet, familyRow<OperationTable, withParams<decodeOperationParams, getOperation>>},
    {method::kOperationList, familyRow<OperationTable, withParams<decodeOperationListParams, operationList>>},
    // Crosses into the session table and the session (it takes control) and the projects'
    // activity, and starts the executor, which keeps the Server for the operation's life.
    {method::kOperationApprove, serverRow<withParams<decodeOperationParams, approveOperation>>},
    // Reaches the session table and the session (control handed back) and the projects'
    // activity, in the same hold of the server's mu as the cancel.
    {method::kOperationInterrupt, reachRow<CancelReach, withParams<decodeOperationParams, interruptOperation>>},
    // The session's own mu is taken after the server's; a denied policy cancels its operations
    // in the same hold, and the cancel reaches the session table and the projects' activity.
    {method::kSessionPolicy, reachRow<CancelReach, withParams<decodeOperationSessionParams, setPolicy>>},
    // Cancels the session's operations in the same hold of the server's mu, then takes the
    // session's own mu; the cancel reaches the session table and the projects' activity.
    {method::kSessionTakeover, reachRow<CancelReach, withParams<decodeOperationSessionParams, takeover>>},
};
}  // namespace


void stopRunWatchSweep(Server& server) {
  std::lock_guard<std::mutex> lk(server.mu);
  server.operations().runWatchSweep.stop();
  server.operations().runWatchSweepAt.reset();
}

std::span<const MethodRow> operationMethods() { return kRows; }

}  // namespace kv
