/*
 * Checks a project id and a list of health checks before they are accepted. validateHealthChecks
 * goes through the list in order and stops at the first failure: the id passes through
 * validProjectID, then the kind decides whether the target is tested as a URL by checkHTTPSTarget
 * or against the service name pattern.
 */
#include "src/validation.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "src/vocabulary.hpp"

#include <charconv>
#include <set>

namespace kv {
namespace {

Err checkHTTPSTarget(const std::string& target) {
  const RPCError bad = RPCError::invalidParams(kMsgHealthCheckHTTPSTarget);
  // The explicit length 3 keeps the NUL byte in the search set; a plain literal would end before
  // it.
  if (target.size() > kMaxHealthURLBytes || target.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return bad;
  auto u = parseURL(target);
  if (!u || u->scheme != "https" || u->hostname().empty() || u->hasUser || u->hasFragment) return bad;
  std::string port = u->port();
  if (port.empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "443x" is caught by end, a number too large for
  // int by ec, and 65536 by the range.
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
    return RPCError::invalidParams(kMsgHealthCheckHTTPSPort);
  return std::nullopt;
}

}  // namespace

bool validProjectID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIDBytes && isValidUTF8(id) && trimSpace(id).size() == id.size() &&
         !hasControl(id);
}

Err validateHealthChecks(const std::vector<HealthCheck>& checks) {
  if (checks.size() > kMaxHealthChecks)
    return RPCError{code::LIMIT_EXCEEDED, kMsgHealthCheckLimit, std::nullopt};
  std::set<std::string> seen;
  for (const auto& c : checks) {
    // insert reports false for an id already seen, so a repeated id gets the same error as a
    // malformed one.
    if (!validProjectID(c.id) || !seen.insert(c.id).second)
      return RPCError::invalidParams(kMsgHealthCheckIDs);
    if (c.kind == "https" || c.kind == "certificate") {
      if (auto err = checkHTTPSTarget(c.target)) return err;
    } else if (c.kind == "service" || c.kind == "docker") {
      if (!matches(patterns().serviceTarget, c.target))
        return RPCError::invalidParams(kMsgHealthCheckServiceTarget);
    } else {
      return RPCError::invalidParams(kMsgHealthCheckUnknownKind);
    }
  }
  return std::nullopt;
}

}  // namespace kv
