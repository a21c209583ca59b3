// The update handshake: prepare a quiet moment, freeze the service, then shut it down.
#include "src/server.hpp"

#include "base/json.hpp"
#include "src/method_rows.hpp"
#include "src/vocabulary.hpp"

namespace kv {
namespace {

constexpr auto kUpdateTokenLifetime = std::chrono::seconds(120);

RPCError updateBusy(const char* message) { return {code::UPDATE_BUSY, message, {}}; }

}  // namespace

bool Server::updateBlocksCalls() const {
  return !update.token.empty() && (update.shutdown || Clock::now() < update.expires);
}

Result<Json> Server::updateStep(UpdateStep step, std::string_view raw) {
  // The parameters must be an object with a string token (update.prepare ignores the token).
  std::string token;
  Decoder d;
  d.field("token", &token);
  if (auto err = d.decode(raw)) return *err;

  std::unique_lock<std::shared_mutex> gate(workGate, std::try_to_lock);
  if (!gate.owns_lock()) return updateBusy("Wait for the current operation before updating");
  const auto t = Clock::now();

  if (step == UpdateStep::Prepare) {
    if (update.shutdown || (!update.token.empty() && t < update.expires))
      return updateBusy("An update is already being prepared");
    bool busy = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (const auto& [id, s] : sessions)
        if (s->snapshot().status != SessionStatus::Closed) busy = true;
      if (operations.anyActive()) busy = true;
    }
    if (!busy) busy = activeUploads(uploads);
    if (!busy) busy = activeFileTransfers(transfers);
    if (busy) return updateBusy("Finish SSH sessions and file transfers before updating");
    update.token = newID("update_");
    update.expires = t + kUpdateTokenLifetime;
    return Json{{"token", update.token}};
  }

  if (token.empty() || token != update.token || update.shutdown || t > update.expires)
    return RPCError{code::UPDATE_TOKEN, "The update preparation expired; try again", {}};
  if (step == UpdateStep::Cancel) {
    update.token.clear();
  } else {
    update.shutdown = true;
  }
  return Json{{"ok", true}};
}

void Server::signalUpdateShutdown() {
  std::shared_lock<std::shared_mutex> gate(workGate);
  if (update.shutdown) shutdownRequested.fire();
}

namespace {
template <Server::UpdateStep Step>
Result<Json> updateRow(MethodCall& c) {
  return c.server.updateStep(Step, c.params);
}
const MethodRow kRows[] = {
    {method::kUpdatePrepare, updateRow<Server::UpdateStep::Prepare>},
    {method::kUpdateCancel, updateRow<Server::UpdateStep::Cancel>},
    {method::kUpdateShutdown, updateRow<Server::UpdateStep::Shutdown>},
};
}  // namespace

std::span<const MethodRow> updateMethods() { return kRows; }

}  // namespace kv
