// Agent operations under the session's policy and the user's approval.
#include "src/operations.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "src/project_activity.hpp"
#include "src/server.hpp"
#include "src/method_adapters.hpp"
#include "src/vocabulary.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kv {
namespace {

constexpr const char* kOpeningBanner = "\r\n[Kestrelvane agent · isolated SSH exec, not the interactive shell]\r\n$ ";
constexpr auto kCloseTimeout = std::chrono::seconds(5);

RPCError opNotFound() { return {code::NOT_FOUND, "Operation not found", {}}; }

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Output of the command: kept in the operation's ring while it runs, and shown in the terminal.
class OperationWriter : public ChannelSink {
 public:
  OperationWriter(Server* server, OperationPtr op, SessionPtr session)
      : server_(server), op_(std::move(op)), session_(std::move(session)) {}
  void onOutput(Stream, std::string_view bytes) override {
    server_->appendOperationOutput(*op_, bytes);
    session_->Write(bytes);
  }

 private:
  Server* server_;
  OperationPtr op_;
  SessionPtr session_;
};

}  // namespace

Json opSnapshotOutput(const Operation& op, bool includeOutput, Actor reader) {
  Json j = Json::object();
  j["id"] = op.id;
  j["sessionId"] = op.sessionId;
  j["command"] = op.command;
  j["status"] = op.status;
  if (includeOutput && op.output.size() > 0)
    j["output"] = reader == Actor::Human ? validUTF8Runs(op.output.copyFrom(op.output.start()))
                                         : readRingRedacted(op.output, op.output.start(), false).text;
  if (op.outputTruncated || op.output.start() > 0) j["outputTruncated"] = true;
  if (op.exitCode) j["exitCode"] = *op.exitCode;
  j["createdAt"] = op.createdAt;
  if (!op.error.empty()) j["error"] = op.error;
  return j;
}

std::string visibleCommand(std::string_view command) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(command[i]);
    if (c == '\n') {
      out += "\r\n";
    } else if (c == '\t') {
      out.push_back('\t');
    } else if (c < 0x20 || c == 0x7f) {
      out.push_back('^');
      out.push_back(static_cast<char>(c == 0x7f ? '?' : c + 0x40));
    } else if (c == 0xC2 && i + 1 < command.size() && static_cast<unsigned char>(command[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(command[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(command[i + 1]));  // a C1 control
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int signalExitCode(const std::string& name) {
  static const std::pair<const char*, int> kSignals[] = {
      {"HUP", 1}, {"INT", 2}, {"QUIT", 3}, {"ILL", 4}, {"TRAP", 5}, {"ABRT", 6}, {"BUS", 7}, {"FPE", 8},
      {"KILL", 9}, {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
      {"XCPU", 24}, {"XFSZ", 25}};
  for (auto& [n, v] : kSignals)
    if (name == n) return 128 + v;
  return -1;
}

void Server::appendOperationOutput(Operation& op, std::string_view bytes) {
  std::lock_guard<std::mutex> lk(mu);
  if (op.status == "running") op.output.append(bytes, kOperationRingBytes);
}

Result<Json> Server::runOperation(const MethodCall& ctx, const SessionPtr& s, const SessionParams& p) {
  if (blank(p.command) || p.command.size() > kMaxCommandBytes || p.command.find('\0') != std::string::npos ||
      !isValidUTF8(p.command))
    return RPCError{code::INVALID_COMMAND, "Provide a UTF-8 command of 1–16384 bytes", {}};
  int64_t timeout = p.timeoutSeconds == 0 ? 60 : p.timeoutSeconds;
  if (timeout < 1 || timeout > 600)
    return RPCError::invalidParams(kMsgOperationTimeout);

  std::lock_guard<std::mutex> lk(mu);
  std::lock_guard<std::mutex> slk(s->mu);
  if (s->info.status != SessionStatus::Open) return RPCError::sessionClosed();
  if (ctx.actor == Actor::Mcp && s->info.policy == SessionPolicy::Denied)
    return RPCError{code::PERMISSION_DENIED, "Agent access is denied for this session", {}};
  if (s->writing) return RPCError{code::SESSION_BUSY, "Wait for the current terminal input write to finish", {}};
  std::string status = ctx.actor == Actor::Mcp && s->info.policy == SessionPolicy::Ask ? "pending" : "running";
  if (!operations.activeOf(s->info.id).empty())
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
  operations.add(op);
  recordActivityLocked(*this, s->conn.id, "operation." + status, "Operation " + op->id + " · " + status, op->actor);
  if (status == "running") {
    s->info.control = SessionControl::Agent;
    s->activeOperation = op->id;
    startTask([this, op, s] { execute(op, s); });
  }
  return opSnapshotOutput(*op, true, ctx.actor);
}

void Server::execute(const OperationPtr& op, const SessionPtr& s) {
  s->Write(kOpeningBanner + visibleCommand(op->command) + "\r\n");
  op->timer.start(op->timeout, [this, op] {
    std::lock_guard<std::mutex> lk(mu);
    if (op->status != "running") return;
    op->error = "Operation timed out";
    cancelLocked(*op);
  });

  auto channel = s->newChannel(op->done, std::make_shared<OperationWriter>(this, op, s));
  Err failed;
  std::optional<ExitInfo> exit;
  if (channel) {
    bool stillRunning;
    {
      std::lock_guard<std::mutex> lk(mu);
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
  {
    std::lock_guard<std::mutex> lk(mu);
    if (op->status == "running") {
      bool ok = !failed && exit && exit->status && *exit->status == 0;
      if (ok) {
        op->status = "completed";
        op->exitCode = 0;
      } else {
        op->status = "failed";
        op->error = "Remote command failed";
        if (!failed && exit && exit->status) op->exitCode = *exit->status;
        else if (!failed && exit && !exit->signal.empty()) op->exitCode = signalExitCode(exit->signal);
        else op->exitCode = -1;
      }
      op->done.fire();
    }
    finalStatus = op->status;
    op->channel.reset();
    if (finalStatus != "cancelled")
      recordActivityLocked(*this, s->conn.id, "operation." + finalStatus, "Operation " + op->id + " · " + finalStatus, op->actor);
    operations.prune();
  }
  {
    std::lock_guard<std::mutex> slk(s->mu);
    if (s->activeOperation == op->id) {
      s->info.control = SessionControl::Human;
      s->activeOperation.clear();
    }
  }
  s->Write(fmt::format("\r\n[Kestrelvane: operation {}]\r\n", finalStatus));
  op->timer.stop();
}

void Server::cancelLocked(Operation& op) {
  if (!markCancelled(op)) return;
  auto it = sessions.byId.find(op.sessionId);
  SessionPtr s = it == sessions.byId.end() ? nullptr : it->second;
  if (s) recordActivityLocked(*this, s->conn.id, "operation.cancelled", "Operation " + op.id + " · cancelled", op.actor);
  if (auto ch = op.channel) {
    // A slow close must never hold mu; the remote command is asked to stop first.
    startTask([ch] {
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
  operations.prune();
}

void Server::cancelSessionOperationsLocked(const std::string& sessionId) {
  for (const auto& op : operations.activeOf(sessionId)) cancelLocked(*op);
}

void cancelSessionOperationsLocked(Server& server, const std::string& sessionId) {
  server.cancelSessionOperationsLocked(sessionId);
}

Result<OperationPtr> Server::findOperationLocked(const std::string& id) { return operations.find(id); }

// The operation the caller may reach: an MCP client only its own. Caller holds mu.
Result<OperationPtr> Server::reachableOperationLocked(const MethodCall& ctx, const std::string& id,
                                                      const char* forbidden) {
  auto op = findOperationLocked(id);
  if (!op) return op.error();
  if (ctx.actor == Actor::Mcp && ((*op)->actor != Actor::Mcp || (*op)->owner != ctx.client))
    return RPCError{code::FORBIDDEN, forbidden, {}};
  return op;
}

Result<Json> Server::getOperation(const MethodCall& ctx, std::string_view raw) {
  OperationParams p;
  if (auto err = decodeOperationParams(raw, p)) return *err;
  std::lock_guard<std::mutex> lk(mu);
  auto op = reachableOperationLocked(ctx, p.operationId, "An MCP client can inspect only its own operations");
  if (!op) return op.error();
  return opSnapshotOutput(**op, true, ctx.actor);
}

Result<Json> Server::interruptOperation(const MethodCall& ctx, std::string_view raw) {
  OperationParams p;
  if (auto err = decodeOperationParams(raw, p)) return *err;
  std::lock_guard<std::mutex> lk(mu);
  auto op = reachableOperationLocked(ctx, p.operationId, "An MCP client can interrupt only its own operations");
  if (!op) return op.error();
  cancelLocked(**op);
  return opSnapshotOutput(**op, true, ctx.actor);
}

Result<Json> Server::approveOperation(const MethodCall& ctx, std::string_view raw) {
  OperationParams p;
  if (auto err = decodeOperationParams(raw, p)) return *err;
  std::lock_guard<std::mutex> lk(mu);
  auto found = findOperationLocked(p.operationId);
  if (!found) return found.error();
  OperationPtr op = *found;
  if (op->status != "pending")
    return RPCError{code::INVALID_STATE, "This operation is no longer waiting for approval", {}};
  if (!p.allow) {
    cancelLocked(*op);
    return opSnapshotOutput(*op, true, ctx.actor);
  }
  auto it = sessions.byId.find(op->sessionId);
  if (it == sessions.byId.end()) return RPCError::notFound("Session not found");
  SessionPtr s = it->second;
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
  recordActivityLocked(*this, s->conn.id, "operation.running", "Operation " + op->id + " · approved and running", op->actor);
  startTask([this, op, s] { execute(op, s); });
  return opSnapshotOutput(*op, true, ctx.actor);
}

Result<Json> Server::setPolicy(const MethodCall&, const SessionPtr& s, const SessionParams& p) {
  std::optional<SessionPolicy> policy = parsePolicy(p.policy);
  if (!policy) return RPCError::invalidParams("Policy must be ask, auto or denied");
  // One hold of mu for both steps: no operation.run can start between them.
  std::lock_guard<std::mutex> lk(mu);
  if (*policy == SessionPolicy::Denied) cancelSessionOperationsLocked(s->info.id);
  std::lock_guard<std::mutex> slk(s->mu);
  s->info.policy = *policy;
  if (p.readAllowed) s->info.readAllowed = *p.readAllowed;
  if (*policy == SessionPolicy::Denied) s->info.readAllowed = false;
  return toJson(s->info);
}

Result<Json> Server::takeover(const MethodCall&, const SessionPtr& s, const SessionParams& p) {
  std::lock_guard<std::mutex> lk(mu);
  cancelSessionOperationsLocked(s->info.id);
  std::lock_guard<std::mutex> slk(s->mu);
  s->info.control = SessionControl::Human;
  if (p.deny) {
    s->info.policy = SessionPolicy::Denied;
    s->info.readAllowed = false;
  }
  return toJson(s->info);
}

// ---- the table of operations ----

void OperationTable::add(const OperationPtr& op) {
  op->order = ++lastOrder_;
  byId_[op->id] = op;
  prune();
}

Result<OperationPtr> OperationTable::find(const std::string& id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return opNotFound();
  return it->second;
}

std::vector<OperationPtr> OperationTable::activeOf(const std::string& sessionId) const {
  std::vector<OperationPtr> out;
  for (const auto& [id, op] : byId_)
    if (op->sessionId == sessionId && op->active()) out.push_back(op);
  return out;
}

bool OperationTable::anyActive() const {
  return std::any_of(byId_.begin(), byId_.end(), [](const auto& entry) { return entry.second->active(); });
}

std::vector<OperationPtr> OperationTable::newestFirst() const {
  std::vector<OperationPtr> out;
  out.reserve(byId_.size());
  for (const auto& [id, op] : byId_) out.push_back(op);
  std::sort(out.begin(), out.end(), [](const OperationPtr& a, const OperationPtr& b) { return a->order > b->order; });
  return out;
}

void OperationTable::prune() {
  std::vector<OperationPtr> finished;
  for (const auto& op : newestFirst())
    if (!op->active()) finished.push_back(op);
  size_t budget = kFinishedOutputBudget;
  for (size_t i = 0; i < finished.size(); ++i) {
    Operation& op = *finished[i];
    if (i >= kFinishedOperationsKept) {
      byId_.erase(op.id);
      continue;
    }
    if (op.output.size() > budget) {
      op.output.discard(op.output.size() - budget);
      op.outputTruncated = true;
    }
    budget -= op.output.size();
  }
}

bool markCancelled(Operation& op) {
  if (!op.active()) return false;
  op.status = "cancelled";
  op.done.fire();
  return true;
}

Result<Json> Server::operationList(const MethodCall& ctx, std::string_view raw) {
  std::optional<bool> includeOutput;
  Decoder d;
  d.field("includeOutput", &includeOutput);
  if (auto err = d.decode(raw)) return *err;
  bool withOutput = includeOutput.value_or(true);
  std::lock_guard<std::mutex> lk(mu);
  Json out = Json::array();
  for (const auto& op : operations.newestFirst()) out.push_back(opSnapshotOutput(*op, withOutput, ctx.actor));
  return out;
}

namespace {
const MethodRow kRows[] = {
    {method::kOperationRun, sessionMember<&Server::runOperation>},
    {method::kOperationGet, plainMember<&Server::getOperation>},
    {method::kOperationList, plainMember<&Server::operationList>},
    {method::kOperationApprove, plainMember<&Server::approveOperation>},
    {method::kOperationInterrupt, plainMember<&Server::interruptOperation>},
    {method::kSessionPolicy, sessionMember<&Server::setPolicy>},
    {method::kSessionTakeover, sessionMember<&Server::takeover>},
};
}  // namespace

std::span<const MethodRow> operationMethods() { return kRows; }

}  // namespace kv
