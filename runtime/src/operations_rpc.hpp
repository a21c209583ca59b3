// The operation methods (operation.*, session.policy, session.takeover) and the cancel of a
// session's operations when it closes.
#pragma once

#include "src/method_rows.hpp"

#include <span>
#include <string>

namespace kv {

class Server;

// What cancelling an operation reaches, all under the server's mu: the session table (the
// session's control handed back), the operations, and the projects' activity record.
using CancelReach = Reach<SessionTable, OperationTable, ProjectState>;

// Cancels every pending or running operation of the session; caller holds the server's mu.
void cancelSessionOperationsLocked(const CancelReach& reach, const std::string& sessionId);

// Stops the timer that ends the watches of runbook runs after their end; at close, once no
// operation runs.
void stopRunWatchSweep(Server& server);

std::span<const MethodRow> operationMethods();  // operation.*, session.policy/takeover

}  // namespace kv
