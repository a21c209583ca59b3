/*
 * Starts a dropbear server through a shell script and fills the peer's fields from the env file
 * the script leaves. The same command builder stops it at the end.
 */
#include "support/dropbear_fixture.hpp"

#include <cstdlib>
#include <sstream>

namespace kvtest {

DropbearFixture::DropbearFixture(const std::string& hostKeyTypes)
    : command_(scriptCommand("dropbear_fixture.sh", {{"DROPBEAR_HOST_KEYS", hostKeyTypes}})) {
  dir = tmp_.path();
  auto env = start(command_);
  if (env.empty()) return;
  ecdsaKeyPath = env["ECDSA_KEY_PATH"];
  rsaKeyPath = env["RSA_KEY_PATH"];
  rsaPemKeyPath = env["RSA_PEM_KEY_PATH"];
  std::istringstream pubs(env["HOST_KEY_PUBS"]);
  for (std::string p; pubs >> p;) hostKeyPubs.push_back(p);
  serverPid = static_cast<pid_t>(std::atoi(env["SERVER_PID"].c_str()));
  logPath_ = env["LOG"];
  // atoi gives 0 for a missing or unreadable pid, so that case is caught here too.
  if (serverPid <= 0 || hostKeyPubs.empty()) error_ = "dropbear fixture wrote an incomplete env file in " + dir;
}

DropbearFixture::~DropbearFixture() { run(command_("stop", dir), std::chrono::seconds(60)); }

std::string DropbearFixture::log() const { return logPath_.empty() ? "" : readFile(logPath_); }

std::vector<pid_t> DropbearFixture::connectionPids() const {
  std::vector<pid_t> pids;
  // The kernel lists the child pids of the server's main thread here, separated by spaces. A
  // server that is gone reads as "", which gives an empty list.
  std::istringstream children(
      readFile("/proc/" + std::to_string(serverPid) + "/task/" + std::to_string(serverPid) + "/children"));
  for (pid_t p; children >> p;) pids.push_back(p);
  return pids;
}

}  // namespace kvtest
