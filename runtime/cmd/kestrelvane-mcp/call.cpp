// One tool call: one runtime request, every failure turned into a tool result.
#include "cmd/kestrelvane-mcp/proxy.hpp"

#include "cmd/kestrelvane-mcp/result_filter.hpp"
#include "cmd/kestrelvane-mcp/runtime_errors.hpp"

#include "base/json.hpp"

namespace kv::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUnavailable =
    "Cannot receive a response from the local Kestrelvane runtime. Open the app and check that its service is running; "
    "this proxy does not start it.";
constexpr const char* kTimedOut = "The local Kestrelvane runtime did not reply within the request timeout.";
// Begins with a space because it is appended to one of the two messages above.
constexpr const char* kMutation =
    " The mutation may already have committed; reread project state or check Kestrelvane before retrying.";
constexpr const char* kInvalidResponse = "The local runtime returned an invalid response";

// Neither a timeout nor a lost reply shows whether the runtime carried out the request, so a
// mutating tool's message also warns against a blind retry.
Value transportError(const ToolDefinition& d, Exchange::Failure f) {
  std::string message = f == Exchange::Failure::Timeout ? kTimedOut : kUnavailable;
  if (d.mutating == Mutating::Yes) message += kMutation;
  return toolError(f == Exchange::Failure::Timeout ? "RUNTIME_TIMEOUT" : "RUNTIME_UNAVAILABLE", std::move(message));
}

// errorCodePattern: ^[A-Z][A-Z0-9_]{0,63}$
bool errorCode(std::string_view c) {
  if (c.empty() || c.size() > 64 || c[0] < 'A' || c[0] > 'Z') return false;
  for (char ch : c)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

bool foldEquals(std::string_view key, std::string_view name) { return keyFoldEquals(key, name); }

// A text member of the reply's error: absent or null leave it empty; another kind fails.
bool errorText(const Value& e, std::string_view name, std::string& out) {
  const Value* found = nullptr;
  // The loop runs on after a match, so the last member of that name decides. When none is found,
  // or it is null, out keeps its value; the caller therefore passes in an empty string.
  for (const auto& m : e.members)
    if (foldEquals(m.first, name)) found = &m.second;
  if (!found || found->isNull()) return true;
  if (!found->isString()) return false;
  out = found->text;
  return true;
}

// The reply of a tool filtered by an allow-list as it nearly always comes, {"result": …} without an
// error, checked and filtered in one pass: the value to publish, or nullopt for any other reply (an
// error member, a repeated or refused result, a fault), which the full reading in `call` then
// judges.
std::optional<Value> quickResult(const ResultRule& rule, std::string_view body) {
  if (!rule.allowed || !isValidUTF8(body)) return std::nullopt;
  ValueReader r(body);
  // An empty object holds no result, so it too is left to the full reading.
  if (!r.consume('{') || r.consume('}')) return std::nullopt;
  std::optional<Value> result;
  std::string key;
  do {
    key.clear();
    if (!r.key(key) || !r.consume(':')) return std::nullopt;
    if (foldEquals(key, "result")) {
      if (result) return std::nullopt;
      // The outer and the inner value can each be empty, and either case gives the reply up to the
      // full reading. On success the reader has moved past the value, ready for the next comma.
      auto filtered = safeCoreResult(rule, r, 1);
      if (!filtered || !*filtered) return std::nullopt;
      result = std::move(**filtered);
    } else {
      std::string_view raw;
      // Other members are stepped over as raw text. An error of null counts as no error, just as
      // in the full reading.
      if (!r.rawValue(raw, 1) || (foldEquals(key, "error") && raw != "null")) return std::nullopt;
    }
  } while (r.consume(','));
  // Nothing may follow the closing brace. If no member was named result, the value returned is
  // still empty and the full reading takes over.
  if (!r.consume('}') || !r.atEnd()) return std::nullopt;
  return result;
}

}  // namespace

// Sends one request and judges the outcome in a fixed order: transport failure, the quick reading
// for a 2xx status, an error in the reply, then its result. Each path ends in a tool result.
Value Proxy::call(const Value& params, const ToolDefinition& d) {
  const MethodInfo& method = *d.method;
  // Taken before the body is built, so the time spent encoding large parameters counts against the
  // tool's deadline.
  const Clock::time_point deadline = Clock::now() + d.deadline;
  std::string body = "{\"method\":";
  appendJSONString(body, method.name);
  body += ",\"params\":";
  encodeValue(body, params);
  body += "}";

  Exchange x = client->post(body, deadline);
  // Handled ahead of transportError, which would report any failure but a timeout as an
  // unavailable runtime.
  if (x.failure == Exchange::Failure::TooLarge)
    return toolError("OUTPUT_TOO_LARGE", "Runtime response exceeds the 8 MiB transport limit");
  if (x.failure != Exchange::Failure::None) return transportError(d, x.failure);
  if (x.status >= 200 && x.status <= 299)
    if (auto quick = quickResult(d.result, x.body)) return toolResult(std::move(*quick), false);

  auto members = scanObject(x.body);
  if (!members) return toolError("RUNTIME_INVALID_RESPONSE", kInvalidResponse);
  // Empty stands for a member that was not there; of repeated names the last one counts.
  std::string_view rawResult, rawError;
  for (const auto& m : *members) {
    if (foldEquals(m.key, "result")) rawResult = m.raw;
    if (foldEquals(m.key, "error")) rawError = m.raw;
  }
  // The error is judged before the status and the result, so a reply that carries both, even with
  // status 200, is reported as an error.
  if (!rawError.empty() && rawError != "null") {
    auto e = parseValue(rawError);
    std::string code, message;
    if (!e || !e->isObject() || !errorText(*e, "code", code) || !errorText(*e, "message", message))
      return toolError("RUNTIME_INVALID_RESPONSE", kInvalidResponse);
    // A code outside the pattern, such as "not found", is replaced first, so the message is chosen
    // for the same code that is returned.
    if (!errorCode(code)) code = "RUNTIME_ERROR";
    // Built in a statement of its own because the next one moves from code.
    std::string safe = safeRuntimeErrorMessage(d.guidance, code, message);
    return toolError(std::move(code), std::move(safe));
  }
  if (x.status >= 200 && x.status <= 299 && !rawResult.empty()) {
    auto filtered = safeResult(d.result, rawResult);
    if (!filtered) return toolError("RUNTIME_INVALID_RESPONSE", "The local runtime returned an unexpected result shape");
    return toolResult(std::move(*filtered), false);
  }
  // Reached without an error member when the status is not 2xx or the result is absent.
  return toolError("RUNTIME_INVALID_RESPONSE", "The local runtime did not return a successful result");
}

}  // namespace kv::mcp
