// Rules on identifiers and health-check lists, shared by health.get and the project records.
#pragma once

#include "base/errors.hpp"
#include "src/record_fields.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kv {

inline constexpr size_t kMaxHealthChecks = 12;
inline constexpr size_t kMaxIDBytes = 100;
inline constexpr size_t kMaxHealthURLBytes = 2048;

// One check attached to a server: an HTTPS endpoint, a TLS certificate, a systemd service or a
// Docker container.
struct HealthCheck {
  std::string id;
  std::string kind;    // "https", "certificate", "service", "docker"
  std::string target;  // an HTTPS URL, or a unit or container name
};
// A project's server carries its checks to the cloud service.
constexpr auto recordFields(const HealthCheck*) {
  constexpr FieldRule cloud{.cloud = true};
  return std::tuple{RecordField{"id", &HealthCheck::id, cloud}, RecordField{"kind", &HealthCheck::kind, cloud},
                    RecordField{"target", &HealthCheck::target, cloud}};
}

// 1 to 100 bytes of valid UTF-8, no white space at either end, no control characters.
bool validProjectID(std::string_view id);

// At most 12 checks, unique valid ids, a known kind and a target that fits it; the first failure
// decides.
Err validateHealthChecks(const std::vector<HealthCheck>& checks);

}  // namespace kv
