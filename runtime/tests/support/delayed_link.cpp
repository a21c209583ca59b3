/*
 * Puts the test behind a delaying network link and starts sshd at its far end, leaving the setup
 * to a shell script. DelayedLink must succeed first, because DelayedSshd builds its commands from
 * the link's folder and address.
 */
#include "support/delayed_link.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace kvtest {

namespace {
std::string script() { return std::string(KV_SOURCE_DIR) + "/tests/fixtures/delayed_link.sh"; }
std::string owner() { return "KV_FIXTURE_OWNER_PID=" + std::to_string(getpid()); }
}  // namespace

DelayedLink::DelayedLink(int msEachWay) {
  // Processes started from here on inherit the new namespace, so this has to come before the run()
  // calls below.
  if (unshare(CLONE_NEWNET) != 0) {
    error_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
    return;
  }
  if (auto up = run({"ip", "link", "set", "lo", "up"}); up.status != 0) {
    error_ = "cannot bring up lo: " + up.err;
    return;
  }
  auto r = run({"env", owner(), "bash", script(), "start", dir(), std::to_string(msEachWay)}, std::chrono::seconds(60));
  if (r.status != 0) {
    error_ = "the delayed link did not start: " + r.err;
    return;
  }
  far_ = parseEnvFile(readFile(dir() + "/link.env"))["FAR_ADDR"];
  if (far_.empty()) error_ = "the delayed link wrote no FAR_ADDR in " + dir();
}

// This also runs after a failed start. tmp_ is removed only after this body, so the script still
// finds its folder.
DelayedLink::~DelayedLink() { run({"bash", script(), "stop", dir()}, std::chrono::seconds(60)); }

DelayedSshd::DelayedSshd(const DelayedLink& link, const std::string& extraConfig)
    : SshdFixture([linkDir = link.dir(), far = link.farAddress(), extraConfig](const std::string& verb,
                                                                                const std::string& dir) {
        return std::vector<std::string>{"bash", script(), "exec", linkDir, "env", owner(), "SSHD_LISTEN=" + far,
                                        "SSHD_EXTRA_CONFIG=" + extraConfig, "bash", fixturePath("sshd_fixture.sh"),
                                        verb, dir};
      }) {}

}  // namespace kvtest
