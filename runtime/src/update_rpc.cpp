// The update handshake: prepare a quiet moment, freeze the service, then shut it down.
#include "src/update_rpc.hpp"

#include "base/json.hpp"
#include "src/file_transfers_rpc.hpp"
#include "src/method_rows.hpp"
#include "src/operations_rpc.hpp"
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

// A session not closed, an operation, an upload or a file transfer in flight. Takes mu, then
// uploads.mu, then transfers.mu, one after the other.
bool serviceBusy(Server& s) {
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (anySessionNotClosedLocked(s.sessions()) || anyOperationActiveLocked(s)) return true;
  }
  if (anyUploadActive(s)) return true;
  return anyFileTransferActive(s);
}

Result<Json> prepare(ServerCall& c, const TokenParams&) {
  Server& s = c.server;
  std::unique_lock<std::shared_mutex> gate(s.workGate, std::try_to_lock);
  if (!gate.owns_lock()) return updateBusy("Wait for the current operation before updating");
  const auto t = Clock::now();
  UpdateState& u = s.update();
  if (u.shutdown || (!u.token.empty() && t < u.expires)) return updateBusy("An update is already being prepared");
  if (serviceBusy(s)) return updateBusy("Finish SSH sessions and file transfers before updating");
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
    // Crosses into the session table, the operations, the uploads and the transfers: an update is
    // prepared only while none of them has work in flight, under the work gate held for writing.
    {method::kUpdatePrepare, serverRow<withParams<decodeTokenParams, prepare>>},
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
