// The MCP server's one state record and its message handling: JSON-RPC 2.0 requests, one per
// line, to responses. Only the message loop touches a Proxy, so it needs no lock.
#pragma once

#include "cmd/kestrelvane-mcp/runtime_client.hpp"
#include "cmd/kestrelvane-mcp/tools.hpp"
#include "cmd/kestrelvane-mcp/value.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kServerName = "kestrelvane";
inline constexpr const char* kServerVersion = "0.1.16";
extern const char* const kInstructions;

// One response: the request's raw id (or "null"), then a result or an error.
struct RpcResponse {
  std::string id = "null";
  std::optional<Value> result;
  int errorCode = 0;
  std::string errorMessage;
};
// The response as one compact line without its line feed.
std::string encodeResponse(const RpcResponse& r);

// A tool result: {content: [{text, type}], isError, structuredContent}.
Value toolResult(Value value, bool isError);
// The tool result of a failure {error: {code, message}}.
Value toolError(std::string code, std::string message);

// The id rule: absent, a string, or an integer literal without fraction or exponent.
bool validID(std::string_view raw);

struct Proxy {
  std::unique_ptr<RuntimeClient> client;
  std::string clientID;
  bool initialized = false;
  bool initializing = false;
  std::vector<ToolDefinition> definitions;
  std::string toolList;  // the encoded {"tools": […]}, built once

  // One message to one response, or none (notifications).
  std::optional<RpcResponse> handle(std::string_view frame);
  // One tool call as one runtime request: always a tool result.
  Value call(const Value& params, const ToolDefinition& d);
};

// A proxy for the endpoint, with a fresh client id; fails when the random source does.
Result<std::unique_ptr<Proxy>> newProxy(const std::string& endpoint);

}  // namespace kv::mcp
