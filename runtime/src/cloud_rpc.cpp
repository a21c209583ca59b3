// The cloud.* methods of the account (sign-in, registration, sign-out, devices,
// password, the automatic-sync switch and status), and the row of cloud.sync (cloud_sync.hpp).
#include "src/cloud_rpc.hpp"

#include "base/json.hpp"
#include "base/wipe.hpp"
#include "src/cloud_reply.hpp"
#include "src/cloud_request.hpp"
#include "src/cloud_state.hpp"
#include "src/cloud_sync.hpp"
#include "src/method_rows.hpp"
#include "src/server.hpp"
#include "src/storage_guard.hpp"
#include "src/project_time.hpp"
#include "src/validation.hpp"

namespace kv {
namespace {

Err decodeCloudParams(std::string_view raw, CloudParams& p) {
  Decoder d;
  d.field("username", &p.username)
      .field("password", &p.password)
      .field("inviteCode", &p.inviteCode)
      .field("deviceName", &p.deviceName)
      .field("deviceId", &p.deviceId)
      .field("currentPassword", &p.currentPassword)
      .field("newPassword", &p.newPassword)
      .field("autoSync", &p.autoSync)
      .field("resolution", &p.resolution)
      .field("downloadOnly", &p.downloadOnly);
  return d.decode(raw);
}

// Overwrites every string in a request body (they hold passwords) before it goes away.
void wipeBody(Json& body) {
  for (auto& [key, value] : body.items())
    if (value.is_string()) wipeString(value.get_ref<std::string&>());
}

bool validCredentials(const CloudAuthReply& r) {
  auto expires = parseRFC3339(r.expiresAt);
  return expires && std::chrono::system_clock::now() < *expires && cloudString(r.token, kCloudTokenBytes, false) &&
         validProjectID(r.user.id) && cloudString(r.user.username, kCloudNameBytes, false) &&
         validProjectID(r.device.id);
}

Result<Json> signIn(const CloudReach& r, const std::string& path, const CloudParams& p) {
  if (!cloudString(p.username, kCloudNameBytes, false) || !cloudString(p.password, kCloudPasswordBytes, false) ||
      !cloudString(p.deviceName, kCloudNameBytes, false))
    return RPCError::invalidParams("Username, password or device name is invalid");
  Json body = {{"username", p.username}, {"password", p.password}, {"deviceName", p.deviceName}};
  if (path == "/v1/auth/register" && !p.inviteCode.empty()) body["inviteCode"] = p.inviteCode;
  CloudAuthReply reply;
  StrictValue read = strictCloudAuthReply(&reply);
  Err err = cloudRequest(r, "POST", path, &body, &read, false);
  wipeBody(body);
  if (err) return *err;
  if (!validCredentials(reply))
    return cloudFailure(code::CLOUD_INVALID_DATA, "Cloud returned invalid device credentials");
  // A sign-in starts over, even for the same account: no revision, base or automatic sync survives.
  CloudPrivate next;
  next.token = reply.token;
  next.user = reply.user;
  next.deviceId = reply.device.id;
  next.expiresAt = reply.expiresAt;
  Err saved = saveCloudLocked(r, next);
  wipeString(next.token);
  if (saved) return *saved;
  r.state<CloudState>().error.clear();
  return cloudStatusLocked(r.state<CloudState>());
}

Result<Json> signOutLocally(const CloudReach& r, bool remoteFailed) {
  Err saved = saveCloudLocked(r, CloudPrivate{});
  r.state<CloudState>().error.clear();
  if (saved) return *saved;
  if (remoteFailed)
    return cloudFailure(code::CLOUD_LOGOUT_LOCAL_ONLY,
                        "Signed out on this device; remote revocation could not be confirmed. Revoke the device "
                        "from another signed-in device");
  return Json{{"ok", true}};
}

Result<Json> logout(const CloudReach& r, const CloudParams&) {
  bool remoteFailed = false;
  if (!r.state<CloudState>().account.token.empty()) {
    StrictValue read = strictBooleans();
    remoteFailed = cloudRequest(r, "POST", "/v1/auth/logout", nullptr, &read, true).has_value();
  }
  return signOutLocally(r, remoteFailed);
}

Result<Json> revoke(const CloudReach& r, const CloudParams& p) {
  if (!validProjectID(p.deviceId)) return RPCError::invalidParams("A device ID is required");
  StrictValue read = strictBooleans();
  if (auto err = cloudRequest(r, "DELETE", "/v1/devices/" + escapePathSegment(p.deviceId), nullptr, &read, true))
    return *err;
  if (p.deviceId == r.state<CloudState>().account.deviceId) return signOutLocally(r, false);
  return Json{{"ok", true}};
}

Result<Json> devices(const CloudReach& r, const CloudParams&) {
  CloudAccountReply reply;
  StrictValue read = strictCloudAccountReply(&reply);
  if (auto err = cloudRequest(r, "GET", "/v1/account", nullptr, &read, true)) return *err;
  const CloudPrivate& account = r.state<CloudState>().account;
  if (!account.user || reply.user.id != account.user->id || reply.deviceId != account.deviceId ||
      reply.devices.size() > kCloudMaxDevices)
    return cloudFailure(code::CLOUD_INVALID_DATA, "Cloud account response did not match this device");
  Json devices = Json::array();
  for (const auto& d : reply.devices) {
    if (!validProjectID(d.id) || !cloudString(d.name, kCloudNameBytes, false))
      return cloudFailure(code::CLOUD_INVALID_DATA, "Cloud returned invalid device metadata");
    devices.push_back(toJson(d));
  }
  return Json{{"devices", std::move(devices)}, {"deviceId", reply.deviceId}};
}

Result<Json> password(const CloudReach& r, const CloudParams& p) {
  if (!cloudString(p.currentPassword, kCloudPasswordBytes, false) ||
      !cloudString(p.newPassword, kCloudPasswordBytes, false))
    return RPCError::invalidParams("Current and new passwords are required");
  Json body = {{"currentPassword", p.currentPassword}, {"newPassword", p.newPassword}};
  StrictValue read = strictBooleans();
  Err err = cloudRequest(r, "POST", "/v1/auth/password", &body, &read, true);
  wipeBody(body);
  if (err) return *err;
  return Json{{"ok", true}};
}

// The account stays the one signed in, so the save leaves the vault as it is.
Result<Json> configure(CloudState& cloud, const CallServices& services, const CloudParams& p) {
  if (!cloudConnectedLocked(cloud)) return cloudFailure(code::CLOUD_AUTH_REQUIRED, "Sign in to Harrowmerle Cloud");
  if (p.autoSync && cloud.account.lastSyncAt.empty())
    return cloudFailure(code::CLOUD_SYNC_REQUIRED, "Synchronize once before enabling automatic sync");
  CloudPrivate next = cloud.account;
  next.autoSync = p.autoSync;
  Err saved = saveCloudSettingsLocked(cloud, services, next);
  wipeString(next.token);
  if (saved) return *saved;
  return cloudStatusLocked(cloud);
}

// The preamble every cloud.* method shares once its parameters are read: cloudMu for the whole
// call, and no call while a local save waits for a restart.
template <class Action>
Result<Json> cloudCall(const MethodCall& c, std::mutex& cloudMu, const Action& action) {
  std::lock_guard<std::mutex> lk(cloudMu);
  if (auto err = c.services.storageBlocked()) return *err;
  return action();
}

// A row whose action reaches the cloud's state and the services only.
using CloudAction = Result<Json> (*)(CloudState&, const CallServices&, const CloudParams&);
template <CloudAction Action>
Result<Json> cloudRow(FamilyCall<CloudState>& c, const CloudParams& p) {
  return cloudCall(c, c.lock, [&] { return Action(c.state, c.services, p); });
}

// A row whose action reaches the account and the vault, under the same cloudMu.
using CloudReachAction = Result<Json> (*)(const CloudReach&, const CloudParams&);
template <CloudReachAction Action>
Result<Json> cloudReachRow(ReachCall<CloudReach>& c, const CloudParams& p) {
  return cloudCall(c, c.reach.lock<CloudState>(), [&] { return Action(c.reach, p); });
}

Result<Json> syncRow(ReachCall<SyncReach>& c, const CloudParams& p) {
  return cloudCall(c, c.reach.lock<CloudState>(), [&] { return cloudSyncMethod(c.reach, p); });
}

Result<Json> status(CloudState& cloud, const CallServices&, const CloudParams&) { return cloudStatusLocked(cloud); }
Result<Json> login(const CloudReach& r, const CloudParams& p) { return signIn(r, "/v1/auth/login", p); }
Result<Json> registerAccount(const CloudReach& r, const CloudParams& p) { return signIn(r, "/v1/auth/register", p); }

const MethodRow kRows[] = {
    {method::kCloudStatus, familyRow<CloudState, withParams<decodeCloudParams, cloudRow<status>>>},
    // Reach the vault: signing in to another account switches the previous one's vault off;
    // signing out switches it off, and so does a token the service refuses in any exchange.
    {method::kCloudLogin, reachRow<CloudReach, withParams<decodeCloudParams, cloudReachRow<login>>>},
    {method::kCloudRegister, reachRow<CloudReach, withParams<decodeCloudParams, cloudReachRow<registerAccount>>>},
    {method::kCloudLogout, reachRow<CloudReach, withParams<decodeCloudParams, cloudReachRow<logout>>>},
    {method::kCloudRevoke, reachRow<CloudReach, withParams<decodeCloudParams, cloudReachRow<revoke>>>},
    {method::kCloudDevices, reachRow<CloudReach, withParams<decodeCloudParams, cloudReachRow<devices>>>},
    {method::kCloudPassword, reachRow<CloudReach, withParams<decodeCloudParams, cloudReachRow<password>>>},
    {method::kCloudConfigure, familyRow<CloudState, withParams<decodeCloudParams, cloudRow<configure>>>},
    // Reaches the catalogue, the projects, the session table and the vault: the saved
    // connections and projects are merged with the service's workspace, a connection an open
    // session uses is never retargeted or removed, and a refused token switches the vault off.
    {method::kCloudSync, reachRow<SyncReach, withParams<decodeCloudParams, syncRow>>},
};

// A name under cloud. that is no row: the shared preamble, then METHOD_NOT_FOUND.
Result<Json> unknown(CloudState&, const CallServices&, const CloudParams&) {
  return RPCError::methodNotFound(method::kCloudPrefix.unknown);
}
const PrefixRow kPrefixRows[] = {
    {method::kCloudPrefix, familyRow<CloudState, withParams<decodeCloudParams, cloudRow<unknown>>>}};
}  // namespace

Err storageBlockedLocked(const Server& server) { return storageBlockedLocked(server.cloud()); }

std::span<const MethodRow> cloudMethods() { return kRows; }
std::span<const PrefixRow> cloudPrefixes() { return kPrefixRows; }

}  // namespace kv
