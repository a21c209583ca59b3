// Outgoing TCP connections with a deadline that covers the name lookup and the connect.
#pragma once

#include "platform/fd.hpp"
#include "base/errors.hpp"

#include <chrono>
#include <string>

namespace kv {

// "host:port", or "[host]:port" for a host that contains ":" (IPv6).
std::string dialAddress(const std::string& host, int port);

// Connects to host:port, trying each address of the host in turn until the deadline. The socket
// is non-blocking, close-on-exec and has TCP_NODELAY set. Errors read "dial tcp <address>: ...".
Result<UniqueFd> dialTCP(const std::string& host, int64_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace kv
