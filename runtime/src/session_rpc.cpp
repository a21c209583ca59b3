// SSH sessions: open, terminal input, close, and the list of closed sessions kept.
#include "src/session_rpc.hpp"

#include "src/operations.hpp"
#include "src/operations_rpc.hpp"
#include "src/server.hpp"
#include "src/session_params.hpp"
#include "src/session_reads.hpp"
#include "src/session_table.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "src/file_transfers.hpp"
#include "src/file_transfers_rpc.hpp"
#include "src/ssh.hpp"
#include "src/upload_rpc.hpp"
#include "src/vault_credentials.hpp"
#include "src/vocabulary.hpp"
#include "src/catalog_reads.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kv {
namespace {

constexpr size_t kClosedSessionsKept = 64;

void pruneClosedSessionsLocked(SessionTable& sessions) {
  std::vector<SessionPtr> closed;
  for (const auto& [id, s] : sessions.byId) {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->info.status == SessionStatus::Closed) closed.push_back(s);
  }
  if (closed.size() <= kClosedSessionsKept) return;
  std::sort(closed.begin(), closed.end(), [](const SessionPtr& a, const SessionPtr& b) {
    return a->closedOrder > b->closedOrder;
  });
  for (size_t i = kClosedSessionsKept; i < closed.size(); ++i) sessions.byId.erase(closed[i]->info.id);
}

}  // namespace

Result<SessionPtr> findSession(Server& server, const std::string& id) {
  std::lock_guard<std::mutex> lk(server.mu);
  SessionPtr s = findSessionLocked(server.sessions(), id);
  if (!s) return RPCError::notFound("Session not found");
  return s;
}

void closeSession(Server& server, const SessionPtr& s) {
  bool first;
  {
    std::lock_guard<std::mutex> lk(server.mu);
    {
      std::lock_guard<std::mutex> slk(s->mu);
      first = s->info.status != SessionStatus::Closed;
      if (s->closedOrder == 0) s->closedOrder = ++server.sessions().closeOrder;
      s->info.status = SessionStatus::Closed;
      s->info.control = SessionControl::Human;
    }
    cancelSessionOperationsLocked(reachOf<SessionTable, OperationTable, ProjectState>(server), s->info.id);
    pruneClosedSessionsLocked(server.sessions());
  }
  if (s->client) s->client->close();
  if (first) {
    server.startTask([&server, s] { closeSessionUploads(server, s); });
    server.startTask([&server, s] { closeSessionFileTransfers(server, s); });
  }
}

namespace {

constexpr size_t kMaxInputBytes = 65536;
constexpr auto kInputTimeout = std::chrono::seconds(12);
constexpr auto kShellTimeout = std::chrono::seconds(12);
constexpr const char* kClosedBanner = "\r\n[Kestrelvane: SSH session closed]\r\n";
constexpr const char* kCredentialWarning =
    "Подключение открыто, но учётные данные не сохранены. Разблокируйте хранилище в Cloud и повторите сохранение.";

struct OpenParams {
  bool rememberCredentials = false;
  std::string connectionId;
  Auth auth;
  std::string trustFingerprint;
  int64_t cols = 0;
  int64_t rows = 0;
};

Err decodeOpenParams(std::string_view raw, OpenParams& p) {
  Decoder authDecoder;
  authDecoder.field("password", &p.auth.password).field("keyPath", &p.auth.keyPath)
      .field("passphrase", &p.auth.passphrase);
  Decoder d;
  d.field("rememberCredentials", &p.rememberCredentials).field("connectionId", &p.connectionId)
      .custom("auth", [&](const Json& v) { return !authDecoder.decodeValue(v); })
      .field("trustFingerprint", &p.trustFingerprint).field("cols", &p.cols).field("rows", &p.rows);
  return d.decode(raw);
}

Err checkDimensions(int64_t& cols, int64_t& rows) {
  if (cols == 0) cols = 100;
  if (rows == 0) rows = 30;
  if (cols < 2 || cols > 1000 || rows < 2 || rows > 1000)
    return RPCError::invalidParams("Terminal dimensions must be between 2 and 1000");
  return std::nullopt;
}

void startShellWaiter(Server& server, const SessionPtr& s);

// Delivers the shell's standard output and error to the session's ring.
class TerminalSink : public ChannelSink {
 public:
  explicit TerminalSink(std::weak_ptr<Session> s) : session_(std::move(s)) {}
  void onOutput(Stream, std::string_view bytes) override {
    if (auto s = session_.lock()) s->Write(bytes);
  }

 private:
  std::weak_ptr<Session> session_;
};

Result<Json> openSession(ServerCall& call) {
  Server& server = call.server;
  OpenParams p;
  if (auto err = decodeOpenParams(call.params, p)) {
    p.auth.wipe();
    return *err;
  }
  struct WipeAuth {
    Auth& a;
    ~WipeAuth() { a.wipe(); }
  } wipeRequest{p.auth};

  Connection conn;
  {
    std::lock_guard<std::mutex> lk(server.mu);
    const Connection* saved = findConnectionLocked(server.catalog(), p.connectionId);
    if (!saved) return RPCError::notFound("Connection not found");
    conn = *saved;
  }
  if (auto err = checkDimensions(p.cols, p.rows)) return *err;
  auto credentials = vaultAuth(reachOf<CloudState, VaultState>(server), conn, p.auth);
  if (!credentials) return credentials.error();
  Auth& auth = *credentials;
  struct WipeUsed {
    Auth& a;
    ~WipeUsed() { a.wipe(); }
  } wipeUsed{auth};

  auto verified = connectVerified(p.trustFingerprint, conn, auth, server.hostMu, server.dataDirectory() + "/known_hosts");
  if (!verified) return verified.error();
  std::shared_ptr<SshConnection> client = verified->client;

  auto s = std::make_shared<Session>();
  auto shell = client->openChannel(deadlineIn(kChannelTimeout), std::make_shared<TerminalSink>(s));
  if (!shell) {
    client->close();
    if (shell.error().hasCode(kTimeoutCode))
      return RPCError::timeout("SSH channel negotiation timed out; the unresponsive connection was closed");
    return shell.error();
  }
  s->info.id = newID("session_");
  s->info.createdAt = now();
  s->info.connectionId = conn.id;
  s->info.name = conn.name;
  s->info.status = SessionStatus::Open;
  s->info.control = SessionControl::Human;
  s->info.policy = SessionPolicy::Ask;
  s->info.readAllowed = false;
  s->conn = conn;
  s->client = client;
  s->shell = *shell;

  // The pty and shell requests are bounded too: a silent server must not hold the request.
  const Deadline shellDeadline = deadlineIn(kShellTimeout);
  Err started = s->shell->requestPty("xterm-256color", static_cast<int>(p.cols), static_cast<int>(p.rows), shellDeadline);
  if (!started) started = s->shell->requestShell(shellDeadline);
  if (started) {
    s->shell->close(deadlineIn(std::chrono::seconds(1)));
    client->close();
    return RPCError{code::PTY_FAILED, "Cannot open an interactive SSH terminal: " + started->text(), {}};
  }

  {
    std::unique_lock<std::mutex> lk(server.mu);
    const Connection* saved = findConnectionLocked(server.catalog(), conn.id);
    if (!saved || saved->host != conn.host || saved->port != conn.port || saved->user != conn.user) {
      lk.unlock();
      client->close();
      return RPCError{code::CONNECTION_CHANGED,
                      "The saved connection changed while SSH was connecting; reopen it with the current target", {}};
    }
    {
      std::lock_guard<std::mutex> slk(s->mu);
      s->info.name = saved->name;
    }
    server.sessions().byId[s->info.id] = s;
    std::lock_guard<std::mutex> slk(s->mu);
    watchActiveRuns(server.operations(), s->privateValues);  // a runbook run with private values may be active
  }
  startShellWaiter(server, s);
  // Working folders that a killed extraction left on this server are removed now, in the background.
  sweepRemoteLeftoversLater(server.transfers().remoteLeftovers, server.taskStarter(), server.dataDirectory(), s);

  SessionInfo reply = s->snapshot();
  if (p.rememberCredentials &&
      rememberVaultAuth(ReachOf<VaultCredentialReach>::in(server), conn, auth, verified->fingerprint))
    reply.credentialWarning = kCredentialWarning;
  return toJson(reply);
}

void startShellWaiter(Server& server, const SessionPtr& s) {
  server.startTask([&server, s] {
    Result<ExitInfo> end = Error::plain("");
    do {
      end = s->shell->waitClosed(deadlineIn(std::chrono::hours(24)));
    } while (!end && end.error().hasCode(kTimeoutCode) && s->client->alive());
    // Only an exit the shell reported adds the banner: a non-zero status or a signal. A channel
    // that ended without any report (session.close, a stalled write, a lost connection, shutdown)
    // adds nothing, and neither does a clean exit.
    const ExitInfo exit = s->shell->exitInfo();
    if ((exit.status && *exit.status != 0) || !exit.signal.empty()) s->Write(kClosedBanner);
    closeSession(server, s);
  });
}

Result<Json> writeSession(ServerCall& call, const SessionPtr& s, const SessionParams& p) {
  if (p.data.size() > kMaxInputBytes)
    return RPCError{code::INPUT_TOO_LARGE, "Terminal input must be at most 64 KiB per request", {}};
  std::lock_guard<std::mutex> input(s->inputMu);
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->info.status != SessionStatus::Open) return RPCError::sessionClosed();
    if (s->info.control == SessionControl::Agent) return RPCError{code::AGENT_CONTROL, "Take over before typing into this session", {}};
    s->writing = true;
  }
  WriteReport report;
  Err err = s->shell->write(p.data, deadlineIn(kInputTimeout), &report);
  if (err && err->hasCode(kTimeoutCode) && report.serverAnswered) {
    // The server answers: the remote program reads no input and its window stays shut. Only this
    // write fails; the session and its other channels go on.
    std::lock_guard<std::mutex> lk(s->mu);
    s->writing = false;
    return RPCError::timeout(fmt::format(
        "Terminal input stalled: the remote program is not reading its input; {} of {} bytes were not sent",
        p.data.size() - report.taken, p.data.size()));
  }
  if (err && err->hasCode(kTimeoutCode)) {
    // Nothing came from the server, not even the answer to a keepalive: the connection is dead.
    closeSession(call.server, s);
    std::lock_guard<std::mutex> lk(s->mu);
    s->writing = false;
    return RPCError::timeout("Terminal input stalled; the unresponsive SSH connection was closed");
  }
  {
    std::lock_guard<std::mutex> lk(s->mu);
    s->writing = false;
  }
  if (err) return *err;
  return Json{{"ok", true}};
}

Result<Json> readSession(MethodCall& ctx, const SessionPtr& s, const SessionParams& p) {
  if (p.cursor < 0) return RPCError::invalidParams(kMsgCursorNegative);
  return s->readForActor(p.cursor, ctx.actor, ctx.client);
}

Result<Json> resizeSession(MethodCall&, const SessionPtr& s, const SessionParams& p) {
  int64_t cols = p.cols, rows = p.rows;
  if (auto err = checkDimensions(cols, rows)) return *err;
  if (s->snapshot().status != SessionStatus::Open) return RPCError::sessionClosed();
  if (auto err = s->shell->windowChange(static_cast<int>(cols), static_cast<int>(rows), deadlineIn(kChannelTimeout)))
    return *err;
  return Json{{"ok", true}};
}

Result<Json> closeSessionMethod(ServerCall& call, const SessionPtr& s, const SessionParams&) {
  closeSessionUploads(call.server, s);
  closeSessionFileTransfersAndWait(call.server, s, std::chrono::seconds(5));
  closeSession(call.server, s);
  return Json{{"ok", true}};
}

Result<Json> sessionList(FamilyCall<SessionTable>& call) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> lk(call.lock);
    all = allSessionsLocked(call.state);
  }
  std::vector<SessionInfo> infos;
  infos.reserve(all.size());
  for (const auto& s : all) infos.push_back(s->snapshot());
  std::stable_sort(infos.begin(), infos.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.createdAt < b.createdAt; });
  Json out = Json::array();
  for (const auto& i : infos) out.push_back(toJson(i));
  return out;
}

const MethodRow kRows[] = {
    // Crosses into the catalogue (the saved connection, checked again before the session is
    // added), the vault (saved credentials), the known hosts (hostMu) and the transfers (the
    // record of what killed runs left on the server, removed once the session is open).
    {method::kSessionOpen, serverRow<openSession>},
    {method::kSessionList, familyRow<SessionTable, sessionList>},
    {method::kSessionRead, serviceRow<withParams<decodeSessionParams, readSession>>},
    // Crosses into the operations, the uploads and the transfers: a stalled write closes the
    // session, which cancels its operations and ends its uploads and transfers.
    {method::kSessionWrite, serverRow<withParams<decodeSessionParams, writeSession>>},
    {method::kSessionResize, serviceRow<withParams<decodeSessionParams, resizeSession>>},
    // Crosses into the uploads, the transfers and the operations: the session's uploads and
    // transfers end before it closes, and closing cancels its operations.
    {method::kSessionClose, serverRow<withParams<decodeSessionParams, closeSessionMethod>>},
};

}  // namespace

std::span<const MethodRow> sessionMethods() { return kRows; }

}  // namespace kv
