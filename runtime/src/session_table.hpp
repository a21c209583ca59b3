// The service's table of sessions, apart from the Session object that the file families use.
#pragma once

#include "src/session.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace kv {

// Every session by id, the open ones and the last closed ones; guarded by the server's mu.
struct SessionTable {
  std::map<std::string, SessionPtr> byId;
  uint64_t closeOrder = 0;  // the order the next closed session is given
};

}  // namespace kv
