// update.prepare, update.cancel and update.shutdown, and the stop that follows a granted shutdown.
#pragma once

#include "src/method_rows.hpp"

#include <span>

namespace kv {

class Server;

// After update.shutdown's reply went out: asks the process to stop if the shutdown was granted.
// Takes workGate for reading.
void signalUpdateShutdown(Server& server);

std::span<const MethodRow> updateMethods();  // update.*

}  // namespace kv
