// The MCP server's use of the runtime socket client (platform/socket_http_pool): HTTP/1.1 POST /rpc
// as actor "mcp" over the user's own socket. Each new connection is dialled and proven the user's
// (the socket's folder and file, then the serving process) before a byte is written; at most 2
// idle connections are kept, each for at most 30 s, and a pooled one that has reached end of file
// or an error is replaced before anything is written on it. One post is at most one request:
// nothing is ever resent. Replies are at most kMaxReplyBytes; failures come back as the kinds the
// tool results are worded by.
#pragma once

#include "platform/unix_socket.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv::mcp {

inline constexpr size_t kMaxReplyBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxIdleConnections = 2;
inline constexpr auto kIdleConnectionLimit = std::chrono::seconds(30);
inline constexpr auto kBusySocketRetry = std::chrono::milliseconds(10);

struct Exchange {
  enum class Failure { None, Timeout, Unavailable, TooLarge };
  Failure failure = Failure::None;
  std::string reason;  // internal only: why the exchange failed
  int status = 0;
  std::string body;
};

class RuntimeClient {
 public:
  RuntimeClient(std::string endpoint, std::string clientID);
  ~RuntimeClient();
  RuntimeClient(const RuntimeClient&) = delete;
  RuntimeClient& operator=(const RuntimeClient&) = delete;

  // One request; the deadline covers dialling, sending and the whole reply.
  Exchange post(std::string_view body, std::chrono::steady_clock::time_point deadline);
  // Closes the idle connections (safe from another thread).
  void closeIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a refused dial is named inside the MCP server (never shown to the agent).
std::string dialFailureText(const DialResult& r);

}  // namespace kv::mcp
