// The automatic loop: a thread of its own that sleeps 30 s, then ticks every 6 h; each tick with
// `automatic` on starts a check that downloads what it finds. It ends with the state or at Exit.
#include "desktop/src/updater_flow.hpp"

#include "desktop/core/app_state.hpp"

#include <chrono>
#include <thread>

namespace kv::desktop {

void start_automatic_update_loop(AppState& app, const std::shared_ptr<UpdateState>& s) {
  std::weak_ptr<UpdateState> weak = s;
  std::thread([&app, weak, control = s->loop] {
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lock(control->mu);
    while (true) {
      if (control->wake.wait_until(lock, next, [&] { return control->stopped; })) return;
      auto s = weak.lock();
      if (!s) return;
      if (update_status_snapshot(*s).automatic) begin_update_check(app, s, true);
      next += std::chrono::seconds(21600);
    }
  }).detach();
}

void stop_automatic_update_loop(UpdateState& s) {
  std::lock_guard lock(s.loop->mu);
  s.loop->stopped = true;
  s.loop->wake.notify_all();
}

}  // namespace kv::desktop
