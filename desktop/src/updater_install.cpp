// update_install's refusals and the install job: the package proved again and written as the
// installer's private copy, the runtime's update handshake, the wait for its socket to go, and
// the installer started.
#include "desktop/src/updater_commands.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/src/downloads.hpp"
#include "desktop/src/local_terminal.hpp"
#include "desktop/src/runtime_service.hpp"
#include "desktop/src/transport.hpp"
#include "desktop/src/updater_flow.hpp"
#include "desktop/src/updater_installer.hpp"
#include "desktop/src/uploads.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace kv::desktop {

namespace {

// A refusal as the command layer expects it: ok false, with the error's JSON value where a success
// carries the status.
UpdateReply failed(const CommandError& e) { return {false, commandErrorValue(e)}; }

// A local terminal counts as ended once its shell's exit is recorded and its terminal released.
std::optional<CommandError> terminalsRefusal(LocalTerminals& reg) {
  // The check and the updating flag share one hold of reg.mu, so code that takes the same lock
  // cannot slip a new session in between them. The flag stays set on success; clearUpdating must
  // undo it on each path that does not end the process.
  std::lock_guard lock(reg.mu);
  if (reg.closing) return update_error::kTerminalsClosing;
  for (auto& [id, session] : reg.sessions) {
    bool exited;
    {
      std::lock_guard out(session->outputMu);
      exited = session->output.exitCode.has_value();
    }
    // Both conditions are needed: a shell with a recorded exit code whose terminal is not yet
    // released still refuses the install.
    if (!exited || !session->released.load()) return update_error::kTerminalsActive;
  }
  reg.updating = true;
  return std::nullopt;
}

// Counts doubt as activity: when the job list or a job's status cannot be locked, the answer is
// true and the install is refused rather than cutting off a transfer that could not be seen.
// States outside the lists below, such as a finished one, do not block.
bool transferActive(AppState& app) {
  if (app.uploads) {
    auto jobs = app.uploads->jobs.lock();
    if (!jobs) return true;
    for (auto& [id, job] : **jobs) {
      auto st = job->status.lock();
      if (!st) return true;
      const auto& s = (*st)->state;
      if (s == "uploading" || s == "conflict" || s == "cancelling") return true;
    }
  }
  if (app.downloads) {
    if (app.downloads->choosingFolder.load()) return true;
    auto jobs = app.downloads->jobs.lock();
    if (!jobs) return true;
    for (auto& [id, job] : **jobs) {
      auto st = job->status.lock();
      if (!st) return true;
      const auto& s = (*st)->state;
      if (s == "downloading" || s == "cancelling") return true;
    }
  }
  return false;
}

void clearUpdating(AppState& app) {
  if (!app.localTerminals) return;
  std::lock_guard lock(app.localTerminals->mu);
  app.localTerminals->updating = false;
}

// The folder the installer replaces: the one the release's "/D=" argument names.
std::string installFolder(const UpdateRelease& release) {
  // The first match wins: "/D=/opt/app" gives "/opt/app". Without such an argument the result is
  // empty, access() fails on the empty name, and update_install refuses with kInstallSystemWide.
  for (const auto& a : release.installerArgs)
    if (a.starts_with("/D=")) return a.substr(3);
  return {};
}

// The call travels as an HTTP POST with a JSON body, for instance
// {"method":"update.prepare","params":{}}.
Result<Json> updateRpcRaw(const std::string& pipe, const char* method, const Json& params) {
  return runtime_http_request(pipe, "POST", Json{{"method", method}, {"params", params}}.dump(), 15);
}

}  // namespace

std::variant<Json, CommandError> update_rpc(const RuntimeService& rt, const char* method, const Json& params) {
  // The pipe is verified before each call, so nothing, the token included, is sent to a pipe that
  // fails the check.
  if (verify_runtime_pipe(rt.pipe)) return update_error::kRuntimePipe;
  auto answer = updateRpcRaw(rt.pipe, method, params);
  if (!answer) return update_error::kRuntimeDeliver;
  if (!answer->is_object() || answer->empty()) return update_error::kRuntimeUnexpected;
  // A null "error" counts as none, so {"error":null,"result":{}} goes on to the result. A non-null
  // one becomes kBusy whatever it says.
  if (auto e = answer->find("error"); e != answer->end() && !e->is_null()) return update_error::kBusy;
  if (auto r = answer->find("result"); r != answer->end()) return *r;
  return update_error::kRuntimeUnexpected;
}

namespace {

std::optional<CommandError> waitForRuntimeToGo(const std::string& pipe) {
  // The steady clock keeps the 15 s limit unaffected by changes to the system time.
  const auto began = std::chrono::steady_clock::now();
  while (true) {
    auto conn = connect_runtime_pipe(pipe, std::chrono::milliseconds(200));
    if (!conn) {
      const std::string& text = conn.error->text();
      // Gone means no socket file, or a file nobody listens on (ECONNREFUSED). A timeout or EAGAIN
      // means a listener that is too busy to accept, so the wait goes on; any other failure leaves
      // the question open and ends the update.
      bool gone = conn.failed == PipeErrorClass::kNotFound || text == osErrorText(ECONNREFUSED);
      bool busy = conn.failed == PipeErrorClass::kTimedOut || text == osErrorText(EAGAIN);
      if (gone) return std::nullopt;
      if (!busy) return update_error::kRuntimeProbe;
    }
    // An open connection closes here: the service still listens.
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(15)) return update_error::kRuntimeLingers;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The runtime's side of the hand-over: prepared, told to shut down, and gone.
std::optional<CommandError> stopRuntimeForUpdate(AppState& app) {
  auto prepared = update_rpc(*app.runtime, "update.prepare", Json::object());
  if (auto* e = std::get_if<CommandError>(&prepared)) return *e;
  const Json& result = std::get<Json>(prepared);
  // A result that is not an object has no token to look up, so end() stands in, and the next test
  // checks is_object() first. A missing, non-string or empty token stops here, before shutdown is
  // requested.
  auto token = result.is_object() ? result.find("token") : result.end();
  if (!result.is_object() || token == result.end() || !token->is_string() || token->get<std::string>().empty())
    return update_error::kRuntimeNoToken;
  Json tokenParams{{"token", *token}};
  auto shutdown = update_rpc(*app.runtime, "update.shutdown", tokenParams);
  // A refused shutdown takes the preparation back with the same token. The cancel's own answer is
  // ignored, so the caller sees why the shutdown failed.
  if (auto* e = std::get_if<CommandError>(&shutdown)) {
    (void)update_rpc(*app.runtime, "update.cancel", tokenParams);
    return *e;
  }
  return waitForRuntimeToGo(app.runtime->pipe);
}

// Returns only on failure; success ends in _exit. The order matters: proof and file writing come
// first, while a failure still costs nothing, then the runtime stops, then the installer starts,
// and only then are the shells closed.
std::optional<CommandError> install_update(AppState& app, UpdateState& s, const UpdateRelease& release,
                                           const std::string& package) {
  if (auto e = verifyUpdateSignature(s.config, package, release.signature, release.version)) return e;
  if (auto e = validateRelease(s.config, release.version, release.url, release.signature.size())) return e;
  // The installer's file is in place before anything stops, so no folder fails the update later.
  auto installer = writeInstaller(package, release);
  if (!installer) return update_error::kInstallFailed;
  if (auto e = stopRuntimeForUpdate(app)) {
    discardInstaller(*installer);
    return e;
  }
  std::vector<std::string> programArgs;
  // The first element is the program's own name; the arguments after it are handed to the
  // installer behind the release's.
  if (app.commandLine.size() > 1) programArgs.assign(app.commandLine.begin() + 1, app.commandLine.end());
  if (!startInstaller(*installer, release, programArgs)) return update_error::kInstallFailed;
  // The installer runs: every local shell ends, then the process.
  if (app.localTerminals) close_all(*app.localTerminals);
  // _exit skips the exit handlers and static destructors and does not flush stdio, so buffered
  // output would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

UpdateReply update_install(AppState& app) {
  auto s = app.updates;
  UpdateRelease release;
  std::shared_ptr<const std::string> package;
  {
    // s->mu is held across all the refusals and the change to "installing", so a second call finds
    // a state other than "ready" and is refused. The terminals' lock is taken inside it; keep that
    // order.
    std::lock_guard lock(s->mu);
    if (s->status.state != "ready") return failed(update_error::kNotDownloaded);
    if (!s->release) return failed(update_error::kNotChecked);
    if (!s->package) return failed(update_error::kNotDownloaded);
    if (!app.runtime || !app.localTerminals) return failed(update_error::kNotDownloaded);
    // A program folder the user cannot replace (a system install) fails here, before anything stops.
    if (!programFolderWritable(installFolder(*s->release))) return failed(update_error::kInstallSystemWide);
    if (auto e = terminalsRefusal(*app.localTerminals)) return failed(*e);
    // Raised before the transfers are looked at, and lowered again together with the terminals'
    // flag if one is active.
    app.runtime->installing = true;
    if (transferActive(app)) {
      app.runtime->installing = false;
      clearUpdating(app);
      return failed(update_error::kTransfersActive);
    }
    s->status.state = "installing";
    s->status.error.reset();
    release = *s->release;
    package = s->package;
  }
  // The answer is the status the refusals left, taken before the job can change it.
  Json answer = update_status_snapshot(*s).toJson();
  emit_update_status(app, *s);
  // The job holds shared ownership of the update state and the package, so both outlive this call
  // without the package bytes being copied. It holds app by reference, so app must outlive the
  // job.
  app.scheduler.runJob<bool>(
      [&app, s, release, package] {
        auto e = install_update(app, *s, release, *package);
        // Reaching this line means the process was not replaced, so both flags are lowered to let
        // normal work resume.
        app.runtime->installing = false;
        clearUpdating(app);
        if (!e) e = update_error::kInstallFailed;
        // These two codes put the state back to "ready" beside the error, so the user can install
        // again without a new download. Other errors go through set_update_error.
        if (e->code == "UPDATE_BUSY" || e->code == "UPDATE_RUNTIME") {
          {
            std::lock_guard lock(s->mu);
            s->status.state = "ready";
            s->status.error = *e;
          }
          emit_update_status(app, *s);
        } else {
          set_update_error(app, *s, *e);
        }
        return true;
      },
      [](JobOutcome<bool>) {});
  return {true, std::move(answer)};
}

}  // namespace kv::desktop
