#include "support/ssh_peer.hpp"

#include "support/process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kvtest {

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

std::string SshPeer::fixturePath(const std::string& name) {
  return std::string(KV_SOURCE_DIR) + "/tests/fixtures/" + name;
}

std::string SshPeer::ownerPid() { return "KV_FIXTURE_OWNER_PID=" + std::to_string(getpid()); }

SshPeer::Command SshPeer::scriptCommand(const std::string& script, const std::map<std::string, std::string>& env) {
  return [script, env](const std::string& verb, const std::string& dir) {
    std::vector<std::string> argv = {"env", ownerPid()};
    for (auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), {"bash", fixturePath(script), verb, dir});
    return argv;
  };
}

std::map<std::string, std::string> SshPeer::start(const Command& command) {
  auto r = run(command("start", dir), std::chrono::seconds(60));
  if (r.status != 0) {
    error_ = "SSH server fixture did not start (status " + std::to_string(r.status) + "): " + r.err;
    return {};
  }
  auto values = parseEnvFile(readFile(dir + "/env"));
  host = values["HOST"];
  port = std::atoi(values["PORT"].c_str());
  keyUser = values["KEY_USER"];
  keyPath = values["KEY_PATH"];
  encKeyPath = values["ENC_KEY_PATH"];
  encKeyPassphrase = values["ENC_KEY_PASSPHRASE"];
  passwordUser = values["PASSWORD_USER"];
  rcUser = values["RC_USER"];
  rcLine = values["RC_LINE"];
  password = values["PASSWORD"];
  hostKeyPub = values["HOST_KEY_PUB"];
  if (port <= 0 || keyPath.empty()) {
    error_ = "SSH server fixture wrote an incomplete env file in " + dir;
    return {};
  }
  return values;
}

}  // namespace kvtest
