// SSH sessions: open, write, read, resize, close, the session list, and looking one up by id.
#pragma once

#include "base/errors.hpp"
#include "src/method_rows.hpp"
#include "src/session.hpp"

#include <span>
#include <string>

namespace kv {

class Server;

// The session of that id, open or closed: NOT_FOUND "Session not found". Takes the server's mu.
Result<SessionPtr> findSession(Server& server, const std::string& id);

// Marks the session closed (once), cancels its operations, closes its SSH connection and, the first
// time, ends its uploads and transfers in the background. Takes mu; safe to call more than once.
void closeSession(Server& server, const SessionPtr& s);

std::span<const MethodRow> sessionMethods();  // session.* but policy and takeover

}  // namespace kv
