// kestrelvane-runtime: the per-user service. "serve" runs it; "version" prints its version.
#include "platform/identity.hpp"
#include "platform/private_fs.hpp"
#include "platform/unix_socket.hpp"
#include "base/flags.hpp"
#include "src/http_server.hpp"
#include "src/server.hpp"
#include "src/vocabulary.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace kv {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr auto kBackgroundPeriod = std::chrono::seconds(30);
constexpr auto kBackgroundDelay = std::chrono::milliseconds(750);

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Everything the run acquired, released in reverse order on the way out.
struct Acquired {
  UniqueFd lock;
  std::unique_ptr<Server> server;  // never destroyed: request threads may still use it
  std::optional<Listener> listener;
  int signalFd = -1;
};

void cleanup(Acquired& a) {
  if (a.signalFd >= 0) {
    // Signals that arrived meanwhile are dropped; from now on they act as the system's default.
    sigset_t set = stopSignals();
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  if (a.listener) {
    CleanupEndpoint(*a.listener);
    a.listener->fd.reset();
  }
  if (a.server) a.server->Close();
  a.lock.reset();
}

Err serve(const std::vector<std::string>& args, Acquired& a) {
  auto defaultDir = DefaultDataDir();
  if (!defaultDir) return defaultDir.error();
  std::string dataDir, socket;
  std::vector<FlagSpec> flags = {
      {"data-dir", "Private runtime data directory", &dataDir, *defaultDir},
      {"socket", "Unix socket or Windows named pipe path", &socket, ""},
  };
  if (auto err = parseFlags(args, flags)) {
    std::fputs((err->text() + "\n" + flagSummary("serve", flags)).c_str(), stderr);
    return err;
  }
  if (socket.empty()) {
    auto def = defaultEndpoint();
    if (!def) return def.error();
    socket = *def;
  }
  if (dataDir.empty() || dataDir[0] != '/') return Error::plain("data-dir must be an absolute path");
  // The folder becomes 0700 and gets keys/ and runtime.lock: never "/", the home or above it.
  if (auto err = checkDataDirLocation(dataDir)) return err;
  if (auto err = ValidateEndpoint(socket)) return err;
  if (auto err = EnsurePrivateDir(dataDir)) return err;
  auto lock = LockDataDir(dataDir);
  if (!lock) return lock.error();
  a.lock = std::move(*lock);

  auto server = Server::NewWithVaultKeyProvider(dataDir, nullptr);
  if (!server) return server.error();
  a.server = std::move(*server);
  Server* srv = a.server.get();

  auto listener = Listen(socket);
  if (!listener) return listener.error();
  a.listener = std::move(*listener);

  // Not owned by anything that is destroyed: connection threads may outlive the run.
  auto* http = new HttpServer([srv](const HttpRequestHead& h, const BodyReader& b) { return srv->ServeHTTP(h, b); });

  sigset_t set = stopSignals();
  a.signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (a.signalFd < 0) return sysError("signalfd", errno);

  srv->startBackground(kBackgroundPeriod, kBackgroundDelay);

  std::thread([http, srv, sfd = a.signalFd] {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {srv->ShutdownRequested().fd(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    http->Shutdown();
    http->WaitForConnections(kShutdownGrace);
  }).detach();

  return http->Serve(a.listener->fd.get());
}

int run(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  patterns();

  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" || cmd == "--version") {
    std::fputs(KV_VERSION "\n", stdout);
    return 0;
  }
  Err err;
  Acquired acquired;
  if (cmd == "serve") {
    err = serve(std::vector<std::string>(argv + 2, argv + argc), acquired);
    cleanup(acquired);
  } else {
    err = Error::plain("usage: kestrelvane-runtime serve --socket <path> --data-dir <dir>");
  }
  if (err) {
    std::fprintf(stderr, "Kestrelvane runtime: %s\n", err->text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  int status = kv::run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Request threads may still be running: leave without destroying anything under them.
  _exit(status);
}
