// The automatic loop: a thread of its own that sleeps 30 s, then ticks every 6 h; each tick with
// `automatic` on starts a check that downloads what it finds, unless the last install failed. It
// ends with the state or at Exit. A test's loop may hold its first tick until the test lets it run.
#include "desktop/src/updater_flow.hpp"

#include "desktop/core/app_state.hpp"

#include <chrono>
#include <thread>

namespace kv::desktop {

void start_automatic_update_loop(AppState& app, const std::shared_ptr<UpdateState>& s) {
  std::weak_ptr<UpdateState> weak = s;
  std::thread([&app, weak, control = s->loop, held = s->config.holdFirstCheck] {
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lock(control->mu);
    if (held) {
      control->wake.wait(lock, [&] { return control->stopped || control->firstReleased; });
      next = std::chrono::steady_clock::now();
    }
    while (true) {
      if (control->wake.wait_until(lock, next, [&] { return control->stopped; })) return;
      auto s = weak.lock();
      if (!s) return;
      // A failed install stays shown until the user checks again: a new download of the same
      // release would only hide why the last one did not install.
      auto st = update_status_snapshot(*s);
      bool installFailed = st.state == "error" && st.error && st.error->code == update_error::kInstallFailed.code;
      if (st.automatic && !installFailed) begin_update_check(app, s, true);
      ++control->ticks;
      control->wake.notify_all();
      next += std::chrono::seconds(21600);
    }
  }).detach();
}

void stop_automatic_update_loop(UpdateState& s) {
  std::lock_guard lock(s.loop->mu);
  s.loop->stopped = true;
  s.loop->wake.notify_all();
}

bool release_first_update_check(UpdateState& s, std::chrono::milliseconds bound) {
  UpdateLoopControl& control = *s.loop;
  std::unique_lock lock(control.mu);
  control.firstReleased = true;
  control.wake.notify_all();
  return control.wake.wait_for(lock, bound, [&] { return control.ticks > 0; });
}

}  // namespace kv::desktop
