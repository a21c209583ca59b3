// The kinds of SSH server the suite starts, as rows of a parameterised test: a case that concerns
// every server runs once per kind.
#pragma once

#include "support/ssh_peer.hpp"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvtest {

struct ServerKind {
  std::string name;
  std::function<std::shared_ptr<SshPeer>()> start;
};

std::string kindName(const testing::TestParamInfo<ServerKind>& info);
void PrintTo(const ServerKind& k, std::ostream* os);

// Each kind of server the suite starts, in its usual set-up: OpenSSH, dropbear and asyncssh.
std::vector<ServerKind> everyKind();

// The process that listens for a started server's connections; those serving them run below it.
pid_t listenerOf(const SshPeer& server);

}  // namespace kvtest
