// The runtime's commands: app_info and runtime_request, run as blocking jobs on the runtime record.
#include "desktop/src/runtime_commands.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/core/command_ctx.hpp"
#include "desktop/src/runtime_service.hpp"

namespace kv::desktop {
namespace {

// The program's record, with `trayHost`: whether a tray host shows the icon, so that the page's
// × tells what a close does (later changes come as "tray-host-changed").
void appInfo(CommandCtx& c) {
  if (!c.app.runtime) return c.fail(stateMissing("runtime", c.cmd));
  auto rt = c.app.runtime;
  const std::atomic<bool>* hosted = &c.app.trayHosted;
  c.app.scheduler.runJob<Result<Json>>(
      [rt, hosted]() -> Result<Json> {
        auto info = collect_app_info(*rt);
        if (!info) return info.error();
        Json out = info->toJson();
        out["trayHost"] = hosted->load();
        return out;
      },
      replyJob<Json>(c));
}

void runtimeRequest(CommandCtx& c) {
  auto method = c.args.text("method");
  auto params = c.args.any("params");
  if (auto err = firstError(method, params)) return c.fail(*err);
  if (!c.app.runtime) return c.fail(stateMissing("runtime", c.cmd));
  if (!isValidRuntimeMethod(*method)) return c.fail(Error::plain("Invalid runtime method"));
  auto rt = c.app.runtime;
  c.app.scheduler.runJob<Result<Json>>(
      [rt, m = std::move(*method), p = std::move(*params)] { return send_runtime_request(m, p, *rt); },
      replyJob<Json>(c));
}

const CommandRow kRows[] = {
    {"app_info", true, "Runtime metadata task failed", appInfo},
    {"runtime_request", true, "Local service task failed", runtimeRequest},
};

}  // namespace

CommandTable runtimeCommands() { return kRows; }

}  // namespace kv::desktop
