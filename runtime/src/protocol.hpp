// The socket's HTTP protocol as the service sees it: a request head, a body read on demand and
// one reply. The transport (http_server) only moves bytes.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kv {

inline constexpr size_t kRequestBodyLimit = 3 * 1024 * 1024;

struct HttpRequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> actor;   // first X-Pelkin-Actor value
  std::optional<std::string> client;  // first X-Pelkin-Client value
};

// The transport leaves no copy of the body in memory it frees (its buffers are zeroed): `bytes` is
// the only one, and what becomes of it is the handler's.
struct BodyRead {
  std::string bytes;     // at most kRequestBodyLimit bytes
  bool exceeded = false;  // the body goes on past the limit
  bool failed = false;    // the connection failed or timed out while reading
};

// Reads the request body up to the limit; called at most once, only when the body is wanted.
using BodyReader = std::function<BodyRead(size_t limit)>;

struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  bool noStore = true;
  std::string body;
  bool secret = false;  // the body may carry a secret: zeroed once written
  // Run after the reply has been written and flushed to the connection.
  std::function<void()> afterFlush;
};

inline constexpr const char* kEncodeErrorBody =
    R"({"error":{"code":"ENCODE_ERROR","message":"Cannot encode response"}})";

}  // namespace kv
