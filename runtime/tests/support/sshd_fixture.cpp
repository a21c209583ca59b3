#include "support/sshd_fixture.hpp"

#include <unistd.h>

#include <cstdlib>

namespace kvtest {
namespace {

std::string fixtureScript(const std::string& name) { return std::string(KV_SOURCE_DIR) + "/tests/fixtures/" + name; }

std::string ownerPid() { return "KV_FIXTURE_OWNER_PID=" + std::to_string(getpid()); }

}  // namespace

std::map<std::string, std::string> parseEnvFile(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\'') {
        size_t close = line.find('\'', i + 1);
        if (close == std::string::npos) close = line.size();
        value.append(line, i + 1, close - i - 1);
        i = close;
      } else if (line[i] == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else {
        value.push_back(line[i]);
      }
    }
    out[line.substr(0, eq)] = value;
  }
  return out;
}

SshdFixture::SshdFixture(const std::string& extraConfig, const std::string& variant)
    : SshdFixture([extraConfig, variant](const std::string& verb, const std::string& dir) {
        return std::vector<std::string>{"env",  "SSHD_EXTRA_CONFIG=" + extraConfig, "SSHD_VARIANT=" + variant,
                                        ownerPid(), "bash", fixtureScript("sshd_fixture.sh"), verb, dir};
      }) {}

SshdFixture::SshdFixture(Command command) : dir(tmp_.path()), command_(std::move(command)) { start(); }

void SshdFixture::start() {
  auto r = run(command_("start", dir), std::chrono::seconds(60));
  if (r.status != 0) {
    error_ = "SSH server fixture did not start (status " + std::to_string(r.status) + "): " + r.err;
    return;
  }
  auto env = parseEnvFile(readFile(dir + "/env"));
  host = env["HOST"];
  port = std::atoi(env["PORT"].c_str());
  keyUser = env["KEY_USER"];
  keyPath = env["KEY_PATH"];
  encKeyPath = env["ENC_KEY_PATH"];
  encKeyPassphrase = env["ENC_KEY_PASSPHRASE"];
  passwordUser = env["PASSWORD_USER"];
  password = env["PASSWORD"];
  hostKeyPub = env["HOST_KEY_PUB"];
  sshdPid = static_cast<pid_t>(std::atoi(env[env.count("SERVER_PID") ? "SERVER_PID" : "SSHD_PID"].c_str()));
  if (port <= 0 || keyPath.empty() || sshdPid <= 0) error_ = "SSH server fixture wrote an incomplete env file in " + dir;
}

SshdFixture::~SshdFixture() { run(command_("stop", dir), std::chrono::seconds(60)); }

AsyncsshFixture::AsyncsshFixture(const std::string& variant, const std::vector<std::string>& hostKeys)
    : SshdFixture([variant, hostKeys](const std::string& verb, const std::string& dir) {
        std::vector<std::string> argv = {"env", ownerPid(), "/usr/bin/python3", fixtureScript("asyncssh_server.py"),
                                         verb, dir};
        if (verb != "start") return argv;
        argv.insert(argv.end(), {"--variant", variant});
        for (const auto& k : hostKeys) argv.insert(argv.end(), {"--host-key", k});
        return argv;
      }) {}

SshdFixture& SshdFixture::shared() {
  static SshdFixture fixture;
  return fixture;
}

}  // namespace kvtest
