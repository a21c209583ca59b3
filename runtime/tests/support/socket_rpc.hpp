// One RPC call as the desktop sends it: the platform's socket client, one request on a fresh
// connection of the runtime's socket. Kept apart from the SSH headers (both name a dial time-out).
#pragma once

#include "base/errors.hpp"

#include <string>

namespace kvtest {

// The reply body of a POST to /rpc, or why the exchange failed.
kv::Result<std::string> socketRPC(const std::string& socket, const std::string& body, const std::string& actor,
                                  const std::string& client);

}  // namespace kvtest
