/*
 * Reuses a runtime that already answers on the user's socket, or spawns the bundled one and polls
 * until it answers. ensure_runtime holds startup_lock throughout, checks the child it watches,
 * verifies and probes the socket, and goes on to spawn when connecting reports that nothing is
 * there. awaitReady then ends in readiness, an error or the time limit. A child still running at
 * that point is kept in service_child or forgotten, both guarded by process_lock, so that a later
 * call can reap it.
 */
#include "desktop/src/runtime_service.hpp"

#include "desktop/src/transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace kv::desktop {
namespace {

constexpr const char* kIncompatibleText =
    "An incompatible or unresponsive runtime is already listening. Restart it before continuing.";

// waitpid without waiting: nullopt while it runs, its status once it ended, or the errno.
struct ExitQuery {
  bool failed = false;
  int errnum = 0;
  std::optional<int> status;
};

// A result with a status means the child has been reaped: its pid may be reused by the system and
// must not be queried again. waitpid returns 0 while the child runs, which leaves both failed and
// status unset.
ExitQuery queryExit(pid_t pid) {
  ExitQuery q;
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    q.failed = true;
    q.errnum = errno;
  } else if (rc == pid) {
    q.status = status;
  }
  return q;
}

// Takes the raw wait status, not an exit code: on Linux exit(1) arrives as 256 and gives "exit
// code: 1", while a child ended by SIGKILL gives "signal: 9".
std::string exitStatusText(int status) {
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("exit code: {}", WEXITSTATUS(status));
}

// Reaps the forgotten children that have ended. Caller holds process_lock.
void reapForgotten(RuntimeService& rt) {
  std::erase_if(rt.forgotten, [](pid_t pid) {
    auto q = queryExit(pid);
    return q.failed || q.status.has_value();
  });
}

// Caller holds process_lock.
void forget(RuntimeService& rt, pid_t pid) {
  rt.forgotten.push_back(pid);
  reapForgotten(rt);
}

// Takes process_lock itself, and that mutex is not recursive, so the caller must not hold it. A
// child watched before moves to forgotten instead of being overwritten, or its pid would be lost
// and nothing here would reap it.
void remember(RuntimeService& rt, pid_t pid) {
  std::lock_guard lock(rt.process_lock);
  if (rt.service_child) forget(rt, *rt.service_child);
  rt.service_child = pid;
}

// The runtime in a session of its own (it outlives us), standard streams on /dev/null, no
// descriptor of ours, default signal handling and an empty signal mask.
Result<pid_t> startRuntime(const RuntimeService& rt) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, so this comes after the three opens and leaves 0 to 2
  // alone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {rt.service_program, "serve", "--socket", rt.pipe, "--data-dir", rt.data_dir};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, rt.service_program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Error::plain("Cannot start local service: " + osErrorText(rc));
  return pid;
}

// The limit is tested at the top of a round, so a round begun at 7.9 s still finishes its probe
// and can succeed after 8 s.
Err awaitReady(RuntimeService& rt, pid_t pid) {
  auto started = Clock::now();
  for (;;) {
    if (Clock::now() - started >= kRuntimeReadyLimit) {
      // The slow child runs on and stays watched, so the next ensure_runtime can find it ready
      // with its first probe instead of starting another.
      remember(rt, pid);
      return Error::plain("Local service did not become ready within 8 seconds. Try again.");
    }
    if (auto err = verify_runtime_pipe(rt.pipe)) {
      std::lock_guard lock(rt.process_lock);
      forget(rt, pid);
      return err;
    }
    if (probe_runtime(rt.pipe)) {
      remember(rt, pid);
      return std::nullopt;
    }
    auto q = queryExit(pid);
    if (q.failed) {
      std::lock_guard lock(rt.process_lock);
      forget(rt, pid);
      return Error::plain(osErrorText(q.errnum));
    }
    // queryExit has just reaped this child, so its pid is neither remembered nor forgotten.
    if (q.status)
      return Error::plain(fmt::format("Local service exited during startup ({}). No credentials were logged.",
                                      exitStatusText(*q.status)));
    std::this_thread::sleep_for(kRuntimeReadyPoll);
  }
}

}  // namespace

Json AppInfo::toJson() const {
  return Json{{"platform", platform},
              {"version", version},
              {"dataDir", dataDir},
              {"socketPath", socketPath},
              {"mcpPath", mcpPath},
              {"runtimeVersion", runtimeVersion ? Json(*runtimeVersion) : Json(nullptr)},
              {"bundledRuntimeVersion", bundledRuntimeVersion},
              {"runtimeUpdateAvailable", runtimeUpdateAvailable}};
}

RuntimeService::~RuntimeService() {
  // Ended children are reaped; running ones are left to run.
  std::lock_guard lock(process_lock);
  if (service_child) forget(*this, *service_child);
}

// A protocolVersion, when present, decides alone: 2 is refused even beside version "0.1.0". The
// version text counts only for an answer without that key.
bool isCompatibleHealth(const Json& health) {
  if (!health.is_object()) return false;
  auto ok = health.find("ok");
  if (ok == health.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  auto protocol = health.find("protocolVersion");
  if (protocol != health.end())
    return (protocol->is_number_unsigned() || protocol->is_number_integer()) && protocol->get<int64_t>() == 1;
  auto version = health.find("version");
  return version != health.end() && version->is_string() && version->get<std::string>() == "0.1.0";
}

bool probe_runtime(const std::string& pipe) {
  auto health = runtime_http_request_for(pipe, "GET", std::nullopt, kProbeTimeout);
  return health && isCompatibleHealth(*health);
}

Err ensure_runtime(RuntimeService& rt) {
  constexpr const char* kInstallingText = "Устанавливается обновление Kestrelvane";
  if (rt.installing) return Error::plain(kInstallingText);
  std::lock_guard startup(rt.startup_lock);
  // Asked again because the wait for startup_lock can last as long as another caller's whole
  // start, and an installation may have begun meanwhile.
  if (rt.installing) return Error::plain(kInstallingText);
  {
    std::lock_guard lock(rt.process_lock);
    reapForgotten(rt);
    if (rt.service_child) {
      auto q = queryExit(*rt.service_child);
      if (q.failed) return Error::plain("Cannot inspect local service: " + osErrorText(q.errnum));
      if (q.status) rt.service_child.reset();
    }
  }
  if (auto err = verify_runtime_pipe(rt.pipe)) return err;
  if (probe_runtime(rt.pipe)) return std::nullopt;

  auto listener = connect_runtime_pipe(rt.pipe, kListenerCheckTimeout);
  // A folder open to others holds no runtime of ours, whatever lies in it: its own text says why.
  if (listener.failed == PipeErrorClass::kFolderNotPrivate) return *listener.error;
  // Only kNotFound leads on to a start. A listener that accepts the connection has just failed the
  // probe, and other errors do not show that the socket is free.
  if (listener || listener.failed != PipeErrorClass::kNotFound) return Error::plain(kIncompatibleText);

  struct stat st {};
  if (stat(rt.service_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error::plain("The bundled runtime is missing. Rebuild the desktop application.");
  auto pid = startRuntime(rt);
  if (!pid) return pid.error();
  return awaitReady(rt, *pid);
}

}  // namespace kv::desktop
