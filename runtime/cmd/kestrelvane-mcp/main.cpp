// kestrelvane-mcp: the MCP server over standard input and output, a restricted client of the
// user's running runtime. It never starts the runtime and keeps nothing on disk.
#include "cmd/kestrelvane-mcp/serve.hpp"

#include "base/flags.hpp"
#include "platform/identity.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace {

void line(const std::string& text) {
  std::string out = "kestrelvane-mcp: " + text + "\n";
  std::fputs(out.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kv;
  ::signal(SIGPIPE, SIG_IGN);
  std::string socket;
  const std::vector<FlagSpec> flags = {{"socket", "Path to the Kestrelvane runtime local socket", &socket, ""}};
  std::vector<std::string> rest;
  if (auto err = parseFlags(std::vector<std::string>(argv + 1, argv + argc), flags, &rest)) {
    std::string usage = flagSummary("kestrelvane-mcp", flags);
    if (err->text() == kFlagHelpRequested) {
      std::fputs(usage.c_str(), stderr);
      return 0;
    }
    std::fputs((err->text() + "\n" + usage).c_str(), stderr);
    return 2;
  }
  if (!rest.empty()) {
    line("unexpected positional arguments");
    return 2;
  }
  if (socket.empty()) {
    if (!DefaultDataDir()) {
      line("cannot resolve application directory");
      return 1;
    }
    auto endpoint = defaultEndpoint();
    if (!currentSID() || !endpoint) {
      line("cannot resolve local endpoint");
      return 1;
    }
    socket = *endpoint;
  }
  if (auto err = ValidateEndpoint(socket)) {
    line(err->text());
    return 2;
  }
  auto proxy = mcp::newProxy(socket);
  if (!proxy) {
    line(proxy.error().text());
    return 1;
  }

  // Interrupt and terminate arrive on a descriptor; the loop's end on another.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int sigFd = signalfd(-1, &stop, SFD_CLOEXEC);
  int doneFd = eventfd(0, EFD_CLOEXEC);
  if (sigFd < 0 || doneFd < 0) {
    line("protocol stream closed: cannot watch signals");
    return 1;
  }
  Err loopError;
  std::thread loop([&] {
    loopError = mcp::serve(**proxy, STDIN_FILENO, STDOUT_FILENO);
    uint64_t one = 1;
    (void)!::write(doneFd, &one, sizeof one);
  });
  pollfd fds[2] = {{sigFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  (*proxy)->client->closeIdle();
  if (fds[0].revents) _exit(0);  // a loop still blocked on input is abandoned
  loop.join();
  if (loopError) {
    line("protocol stream closed: " + loopError->text());
    _exit(1);
  }
  _exit(0);
}
