#include "support/sshd_fixture.hpp"

#include <unistd.h>

#include <cstdlib>

namespace kvtest {
namespace {

std::string fixtureScript() { return std::string(KV_SOURCE_DIR) + "/tests/fixtures/sshd_fixture.sh"; }

ProcResult runScript(const std::string& verb, const std::string& dir, const std::string& extraConfig) {
  return run({"env", "SSHD_EXTRA_CONFIG=" + extraConfig, "KV_FIXTURE_OWNER_PID=" + std::to_string(getpid()),
              "bash", fixtureScript(), verb, dir},
             std::chrono::seconds(60));
}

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

SshdFixture::SshdFixture(const std::string& extraConfig) : dir(tmp_.path()) {
  auto r = runScript("start", dir, extraConfig);
  if (r.status != 0) {
    error_ = "sshd fixture did not start (status " + std::to_string(r.status) + "): " + r.err;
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
  sshdPid = static_cast<pid_t>(std::atoi(env["SSHD_PID"].c_str()));
  if (port <= 0 || keyPath.empty() || sshdPid <= 0) error_ = "sshd fixture wrote an incomplete env file in " + dir;
}

SshdFixture::~SshdFixture() { runScript("stop", dir, ""); }

SshdFixture& SshdFixture::shared() {
  static SshdFixture fixture;
  return fixture;
}

}  // namespace kvtest
