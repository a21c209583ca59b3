// Reads of the session table for the other families, through the sessions family.
#pragma once

#include "src/session.hpp"

#include <string>
#include <vector>

namespace kv {

struct SessionTable;

// The session look-up for a caller that holds the server's mu: the session, or null.
SessionPtr findSessionLocked(const SessionTable& sessions, const std::string& id);
// A session of the table is not closed (the update handshake); caller holds the server's mu.
bool anySessionNotClosedLocked(const SessionTable& sessions);
// Every session of the table, open or closed, in id order; caller holds the server's mu.
std::vector<SessionPtr> allSessionsLocked(const SessionTable& sessions);

}  // namespace kv
