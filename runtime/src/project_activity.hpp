// Events about servers in the projects that hold them, and the rest of a journal seen from outside.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"

#include <string>
#include <string_view>

namespace kv {

class Server;

// An event about a server, recorded in every project that holds it. Callers go on whatever it
// returns. recordActivity takes the server's mu; the Locked form expects the caller to hold it.
// An actor other than "human" or "mcp" is recorded as "system".
Err recordActivity(Server& s, const std::string& connectionId, const std::string& action, const std::string& detail,
                   Actor actor);
Err recordActivity(Server& s, const std::string& connectionId, const std::string& action, const std::string& detail,
                   std::string_view actor);
Err recordActivityLocked(Server& s, const std::string& connectionId, const std::string& action,
                         const std::string& detail, Actor actor);
Err recordActivityLocked(Server& s, const std::string& connectionId, const std::string& action,
                         const std::string& detail, std::string_view actor);

}  // namespace kv
