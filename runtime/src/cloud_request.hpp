// The single HTTPS/JSON exchange with the cloud service, the mapping of its failures to the
// service's codes and messages, and the save of the account, which a refused token ends. Caller holds cloudMu, not mu: an authenticated exchange that the
// service answers 401 signs the device out (saveCloudLocked).
#pragma once

#include "base/errors.hpp"
#include "base/json.hpp"
#include "src/cloud_types.hpp"
#include "src/method_rows.hpp"

#include <optional>
#include <string>

namespace kv {

// What the exchange reaches: the account (cloudMu) and, through a refused token's sign-out, the
// vault under the same lock.
using CloudReach = Reach<CloudState, VaultState>;

// Saves the account: writes cloud-private.json, then installs `next`; leaving an account switches
// its vault off, and nothing is written while a local cloud save is interrupted. Caller holds
// cloudMu, not mu.
Err saveCloudLocked(const CloudReach& reach, const CloudPrivate& next);
// The same save for a `next` that keeps the account signed in (same user, same token), which
// leaves the vault as it is. Caller holds cloudMu, not mu.
Err saveCloudSettingsLocked(CloudState& cloud, const CallServices& services, const CloudPrivate& next);
// One exchange; `reply` reads a 2xx body strictly (null: the body is ignored).
Err cloudRequest(const CloudReach& reach, const std::string& method, const std::string& path, const Json* body,
                 const StrictValue* reply, bool authenticated);
// The same exchange with a body already encoded.
Err cloudExchange(const CloudReach& reach, const std::string& method, const std::string& path,
                  std::optional<std::string> body, const StrictValue* reply, bool authenticated);

}  // namespace kv
