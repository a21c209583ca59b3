// The update handshake: prepare a quiet moment, freeze the service, then shut it down.
#include "src/update_rpc.hpp"

#include "base/json.hpp"
#include "src/file_transfers.hpp"
#include "src/method_rows.hpp"
#include "src/operations.hpp"
#include "src/server.hpp"
#include "src/update.hpp"
#include "src/upload_rpc.hpp"
#include "src/vocabulary.hpp"
#include "src/session_reads.hpp"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kUpdateTokenLifetime = std::chrono::seconds(120);

RPCError updateBusy(const char* message) { return {code::UPDATE_BUSY, message, {}}; }

// The parameters must be an object with a string token (update.prepare ignores the token).
struct TokenParams {
  std::string token;
};

Err decodeTokenParams(std::string_view raw, TokenParams& p) {
  Decoder d;
  d.field("token", &p.token);
  return d.decode(raw);
}

// What preparing an update reaches: the update state, under its own lock (the work gate), and the
// families whose work in flight stops it.
using PrepareReach = Reach<UpdateState, SessionTable, OperationTable, UploadState, TransferState>;

// A session not closed, an operation, an upload or a file transfer in flight. Takes the server's mu
// (the session table's and the operations' lock, taken once), then the uploads' mu, then the
// transfers' mu, one after the other.
bool serviceBusy(const PrepareReach& r) {
  {
    std::lock_guard<std::mutex> lk(r.lock<SessionTable>());
    if (anySessionNotClosedLocked(r.state<SessionTable>()) || r.state<OperationTable>().anyActive()) return true;
  }
  if (anyUploadActive(r.state<UploadState>())) return true;
  return activeFileTransfers(r.state<TransferState>());
}

Result<Json> prepare(ReachCall<PrepareReach>& c, const TokenParams&) {
  std::unique_lock<std::shared_mutex> gate(c.reach.lock<UpdateState>(), std::try_to_lock);
  if (!gate.owns_lock()) return updateBusy("Wait for the current operation before updating");
  const auto t = Clock::now();
  UpdateState& u = c.reach.state<UpdateState>();
  if (u.shutdown || (!u.token.empty() && t < u.expires)) return updateBusy("An update is already being prepared");
  if (serviceBusy(c.reach)) return updateBusy("Finish SSH sessions and file transfers before updating");
  u.token = newID("update_");
  u.expires = t + kUpdateTokenLifetime;
  return Json{{"token", u.token}};
}

// update.cancel and update.shutdown: the prepared token, still valid, is needed.
template <bool Shutdown>
Result<Json> settle(FamilyCall<UpdateState>& c, const TokenParams& p) {
  std::unique_lock<std::shared_mutex> gate(c.lock, std::try_to_lock);
  if (!gate.owns_lock()) return updateBusy("Wait for the current operation before updating");
  const auto t = Clock::now();
  UpdateState& u = c.state;
  if (p.token.empty() || p.token != u.token || u.shutdown || t > u.expires)
    return RPCError{code::UPDATE_TOKEN, "The update preparation expired; try again", {}};
  if (Shutdown)
    u.shutdown = true;
  else
    u.token.clear();
  return Json{{"ok", true}};
}

const MethodRow kRows[] = {
    // An update is prepared only while no session, operation, upload or transfer has work in
    // flight, under the work gate held for writing.
    {method::kUpdatePrepare, reachRow<PrepareReach, withParams<decodeTokenParams, prepare>>},
    {method::kUpdateCancel, familyRow<UpdateState, withParams<decodeTokenParams, settle<false>>>},
    {method::kUpdateShutdown, familyRow<UpdateState, withParams<decodeTokenParams, settle<true>>>},
};

}  // namespace

void signalUpdateShutdown(Server& s) {
  std::shared_lock<std::shared_mutex> gate(s.workGate);
  if (s.update().shutdown) s.ShutdownRequested().fire();
}

std::span<const MethodRow> updateMethods() { return kRows; }

}  // namespace kv
