// health.get: up to twelve checks (HTTPS endpoint, TLS certificate, systemd service, Docker
// container) probed in parallel on the server by one read-only script, one result per check with a
// short Russian message.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "src/validation.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv {

class Session;

struct HealthResult {
  std::string id;
  std::string kind;
  std::string target;
  std::string status;  // "healthy", "failed", "unknown"
  std::string message;
  std::string checkedAt;
};
Json toJson(const HealthResult& r);

// The "checks" member of the params: null means none; anything but an array of check objects is
// INVALID_PARAMS.
Result<std::vector<HealthCheck>> decodeHealthChecks(const Json& v);

// The complete "sh -c" command that probes every check at once, one "index<TAB>value" line each.
std::string healthCommand(const std::vector<HealthCheck>& checks);

// The expiry date that `openssl x509 -enddate` prints after "notAfter=", e.g. "Mar  9 12:00:00 2027 GMT".
std::optional<std::chrono::system_clock::time_point> parseCertificateDate(std::string_view text);

// One result per check, in the order of the checks, from the script's output collected at `at`.
std::vector<HealthResult> parseHealth(const std::vector<HealthCheck>& checks, std::string_view output,
                                      std::chrono::system_clock::time_point at);

using SessionLookup = std::function<Result<std::shared_ptr<Session>>(const std::string&)>;

// health.get: the checks are validated before the session is looked up; read permission is
// checked before and after the run.
Result<Json> health(const SessionLookup& findSession, const std::string& sessionId, const Json& checks,
                    Actor actor, const std::string& client);

}  // namespace kv
