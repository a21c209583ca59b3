// The background sync loop: one thread that runs a pass one delay after start, every period, and
// one delay after a local change (a burst of changes inside the delay gives one pass). It waits on
// the wake-up queue with steady-clock deadlines; the stop signal posts into that queue so that a
// waiting loop sees it at once.
#include "src/server.hpp"

#include <algorithm>

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

void Server::startBackground(std::chrono::milliseconds period, std::chrono::milliseconds delay) {
  std::call_once(backgroundOnce, [&] {
    {
      std::lock_guard<std::mutex> lk(cloudMu);
      backgroundStarted = true;
    }
    startTask([this, period, delay] { cloudLoop(period, delay); });
  });
}

void Server::cloudLoop(std::chrono::milliseconds period, std::chrono::milliseconds delay) {
  WakerScope stopWakes(backgroundStop, [this] { cloudWake.post(); });
  Clock::time_point nextTick = Clock::now() + period;
  Clock::time_point timerAt = Clock::now() + delay;
  bool pending = true;
  while (!backgroundStop.fired()) {
    const Clock::time_point now = Clock::now();
    if (pending && now >= timerAt) {
      pending = false;
      backgroundCloudSync();
      continue;
    }
    if (now >= nextTick) {
      // Ticks that fell due during a pass collapse into this one.
      while (nextTick <= now) nextTick += period;
      backgroundCloudSync();
      continue;
    }
    if (!cloudWake.waitFor(until(pending ? std::min(timerAt, nextTick) : nextTick))) continue;
    if (backgroundStop.fired()) break;
    if (!pending) {
      pending = true;
      timerAt = Clock::now() + delay;
    }
  }
  backgroundDone.fire();
}

void Server::backgroundCloudSync() {
  std::shared_lock<std::shared_mutex> gate(workGate);
  if (updateBlocksCalls(update) || backgroundStop.fired()) return;
  std::lock_guard<std::mutex> lk(cloudMu);
  if (!cloud.autoSync || cloud.lastSyncAt.empty() || !cloudConnectedLocked()) return;
  auto result = syncCloud("", false);
  if (!result) {
    cloudError = result.error().toRPC().code;
    return;
  }
  if (result->status == "conflict") {
    cloudError = code::CLOUD_CONFLICT;
    return;
  }
  cloudError.clear();
  backgroundVaultSyncLocked();
}

}  // namespace kv
