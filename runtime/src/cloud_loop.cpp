// The background sync loop: one thread that runs a pass one delay after start, every period, and
// one delay after a local change (a burst of changes inside the delay gives one pass). It waits on
// the wake-up queue with steady-clock deadlines; the stop signal posts into that queue so that a
// waiting loop sees it at once.
#include "src/cloud_loop.hpp"

#include "src/cloud_state.hpp"
#include "src/cloud_sync.hpp"
#include "src/server.hpp"
#include "src/update.hpp"
#include "src/vault_sync.hpp"

#include <algorithm>

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// One pass: the workspace, then the vault, unless an update holds calls back or the service stops.
void backgroundCloudSync(Server& s) {
  CloudState& cloud = s.cloud();
  std::shared_lock<std::shared_mutex> gate(s.workGate);
  if (updateBlocksCalls(s.update()) || cloud.backgroundStop.fired()) return;
  std::lock_guard<std::mutex> lk(cloud.mu);
  if (!cloud.account.autoSync || cloud.account.lastSyncAt.empty() || !cloudConnectedLocked(cloud)) return;
  auto result = syncCloud(ReachOf<SyncReach>::in(s), "", false);
  if (!result) {
    cloud.error = result.error().toRPC().code;
    return;
  }
  if (result->status == "conflict") {
    cloud.error = code::CLOUD_CONFLICT;
    return;
  }
  cloud.error.clear();
  backgroundVaultSyncLocked(reachOf<CloudState, VaultState, CatalogState>(s));
}

void cloudLoop(Server& s, std::chrono::milliseconds period, std::chrono::milliseconds delay) {
  CloudState& cloud = s.cloud();
  WakerScope stopWakes(cloud.backgroundStop, [&cloud] { cloud.wake.post(); });
  Clock::time_point nextTick = Clock::now() + period;
  Clock::time_point timerAt = Clock::now() + delay;
  bool pending = true;
  while (!cloud.backgroundStop.fired()) {
    const Clock::time_point now = Clock::now();
    if (pending && now >= timerAt) {
      pending = false;
      backgroundCloudSync(s);
      continue;
    }
    if (now >= nextTick) {
      // Ticks that fell due during a pass collapse into this one.
      while (nextTick <= now) nextTick += period;
      backgroundCloudSync(s);
      continue;
    }
    if (!cloud.wake.waitFor(until(pending ? std::min(timerAt, nextTick) : nextTick))) continue;
    if (cloud.backgroundStop.fired()) break;
    if (!pending) {
      pending = true;
      timerAt = Clock::now() + delay;
    }
  }
  cloud.backgroundDone.fire();
}

}  // namespace

void startCloudLoop(Server& s, std::chrono::milliseconds period, std::chrono::milliseconds delay) {
  std::call_once(s.cloud().backgroundOnce, [&] {
    {
      std::lock_guard<std::mutex> lk(s.cloud().mu);
      s.cloud().backgroundStarted = true;
    }
    Server* server = &s;
    s.startTask([server, period, delay] { cloudLoop(*server, period, delay); });
  });
}

void wakeCloudLoop(Server& s) { s.cloud().wake.post(); }

void stopCloudLoop(Server& s) {
  CloudState& cloud = s.cloud();
  cloud.backgroundStop.fire();
  bool started;
  {
    std::lock_guard<std::mutex> lk(cloud.mu);
    started = cloud.backgroundStarted;
  }
  // The stop aborts the loop's cloud exchange in flight, so the pass ends at once; a local commit
  // under way finishes (the rollback journal covers a stop during it).
  if (started) cloud.backgroundDone.waitFor(kBackgroundStopWait);
}

void Server::startBackground(std::chrono::milliseconds period, std::chrono::milliseconds delay) {
  startCloudLoop(*this, period, delay);
}

}  // namespace kv
