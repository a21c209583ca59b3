/*
 * Lists the SSH servers a parameterised test runs against, with a factory for each, and maps a
 * started server back to its listening process.
 */
#include "support/server_kinds.hpp"

#include "support/dropbear_fixture.hpp"
#include "support/sshd_fixture.hpp"

namespace kvtest {

std::string kindName(const testing::TestParamInfo<ServerKind>& info) { return info.param.name; }
void PrintTo(const ServerKind& k, std::ostream* os) { *os << k.name; }

std::vector<ServerKind> everyKind() {
  return {{"openssh", [] { return std::make_shared<SshdFixture>(); }},
          {"dropbear", [] { return std::make_shared<DropbearFixture>(); }},
          {"asyncssh", [] { return std::make_shared<AsyncsshFixture>(); }}};
}

pid_t listenerOf(const SshPeer& server) {
  if (auto* d = dynamic_cast<const DropbearFixture*>(&server)) return d->serverPid;
  // The reference cast throws std::bad_cast if the peer is neither a DropbearFixture nor an
  // SshdFixture.
  return dynamic_cast<const SshdFixture&>(server).sshdPid;
}

}  // namespace kvtest
