// The cloud.* methods of the account (sign-in, registration, sign-out, devices,
// password, the automatic-sync switch and status).
#include "src/server.hpp"
#include "src/method_rows.hpp"

#include "base/json.hpp"
#include "base/wipe.hpp"
#include "src/cloud_reply.hpp"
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

}  // namespace

Result<Json> Server::cloudStep(CloudStep step, std::string_view raw) {
  std::lock_guard<std::mutex> lk(cloudMu);
  {
    std::lock_guard<std::mutex> lkMu(mu);
    if (cloudStorageBlocked)
      return cloudFailure(code::CLOUD_STORAGE_ERROR, "Restart Kestrelvane to recover an interrupted local save");
  }
  CloudParams p;
  if (auto err = decodeCloudParams(raw, p)) return *err;

  switch (step) {
    case CloudStep::Status:
      return cloudStatusLocked();
    case CloudStep::Login:
      return cloudSignIn("/v1/auth/login", p);
    case CloudStep::Register:
      return cloudSignIn("/v1/auth/register", p);
    case CloudStep::Logout:
      return cloudLogout();
    case CloudStep::Revoke:
      return cloudRevoke(p);
    case CloudStep::Devices:
      return cloudDevices();
    case CloudStep::Password:
      return cloudPassword(p);
    case CloudStep::Configure:
      return cloudConfigure(p);
    case CloudStep::Sync:
      return cloudSyncMethod(p);
    case CloudStep::Unknown:
      break;
  }
  return RPCError::methodNotFound(method::kCloudPrefix.unknown);
}

Result<Json> Server::cloudSignIn(const std::string& path, const CloudParams& p) {
  if (!cloudString(p.username, kCloudNameBytes, false) || !cloudString(p.password, kCloudPasswordBytes, false) ||
      !cloudString(p.deviceName, kCloudNameBytes, false))
    return RPCError::invalidParams("Username, password or device name is invalid");
  Json body = {{"username", p.username}, {"password", p.password}, {"deviceName", p.deviceName}};
  if (path == "/v1/auth/register" && !p.inviteCode.empty()) body["inviteCode"] = p.inviteCode;
  CloudAuthReply reply;
  StrictValue read = strictCloudAuthReply(&reply);
  Err err = cloudRequest("POST", path, &body, &read, false);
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
  Err saved = saveCloudLocked(next);
  wipeString(next.token);
  if (saved) return *saved;
  cloudError.clear();
  return cloudStatusLocked();
}

Result<Json> Server::cloudSignOutLocally(bool remoteFailed) {
  Err saved = saveCloudLocked(CloudPrivate{});
  cloudError.clear();
  if (saved) return *saved;
  if (remoteFailed)
    return cloudFailure(code::CLOUD_LOGOUT_LOCAL_ONLY,
                        "Signed out on this device; remote revocation could not be confirmed. Revoke the device "
                        "from another signed-in device");
  return Json{{"ok", true}};
}

Result<Json> Server::cloudLogout() {
  bool remoteFailed = false;
  if (!cloud.token.empty()) {
    StrictValue read = strictBooleans();
    remoteFailed = cloudRequest("POST", "/v1/auth/logout", nullptr, &read, true).has_value();
  }
  return cloudSignOutLocally(remoteFailed);
}

Result<Json> Server::cloudRevoke(const CloudParams& p) {
  if (!validProjectID(p.deviceId)) return RPCError::invalidParams("A device ID is required");
  StrictValue read = strictBooleans();
  if (auto err = cloudRequest("DELETE", "/v1/devices/" + escapePathSegment(p.deviceId), nullptr, &read, true))
    return *err;
  if (p.deviceId == cloud.deviceId) return cloudSignOutLocally(false);
  return Json{{"ok", true}};
}

Result<Json> Server::cloudDevices() {
  CloudAccountReply reply;
  StrictValue read = strictCloudAccountReply(&reply);
  if (auto err = cloudRequest("GET", "/v1/account", nullptr, &read, true)) return *err;
  if (!cloud.user || reply.user.id != cloud.user->id || reply.deviceId != cloud.deviceId ||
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

Result<Json> Server::cloudPassword(const CloudParams& p) {
  if (!cloudString(p.currentPassword, kCloudPasswordBytes, false) ||
      !cloudString(p.newPassword, kCloudPasswordBytes, false))
    return RPCError::invalidParams("Current and new passwords are required");
  Json body = {{"currentPassword", p.currentPassword}, {"newPassword", p.newPassword}};
  StrictValue read = strictBooleans();
  Err err = cloudRequest("POST", "/v1/auth/password", &body, &read, true);
  wipeBody(body);
  if (err) return *err;
  return Json{{"ok", true}};
}

Result<Json> Server::cloudConfigure(const CloudParams& p) {
  if (!cloudConnectedLocked()) return cloudFailure(code::CLOUD_AUTH_REQUIRED, "Sign in to Harrowmerle Cloud");
  if (p.autoSync && cloud.lastSyncAt.empty())
    return cloudFailure(code::CLOUD_SYNC_REQUIRED, "Synchronize once before enabling automatic sync");
  CloudPrivate next = cloud;
  next.autoSync = p.autoSync;
  Err saved = saveCloudLocked(next);
  wipeString(next.token);
  if (saved) return *saved;
  return cloudStatusLocked();
}

namespace {
template <Server::CloudStep Step>
Result<Json> cloudRow(MethodCall& c) {
  return c.server.cloudStep(Step, c.params);
}
const MethodRow kRows[] = {
    {method::kCloudStatus, cloudRow<Server::CloudStep::Status>},
    {method::kCloudLogin, cloudRow<Server::CloudStep::Login>},
    {method::kCloudRegister, cloudRow<Server::CloudStep::Register>},
    {method::kCloudLogout, cloudRow<Server::CloudStep::Logout>},
    {method::kCloudRevoke, cloudRow<Server::CloudStep::Revoke>},
    {method::kCloudDevices, cloudRow<Server::CloudStep::Devices>},
    {method::kCloudPassword, cloudRow<Server::CloudStep::Password>},
    {method::kCloudConfigure, cloudRow<Server::CloudStep::Configure>},
    {method::kCloudSync, cloudRow<Server::CloudStep::Sync>},
};

const PrefixRow kPrefixRows[] = {{method::kCloudPrefix, cloudRow<Server::CloudStep::Unknown>}};
}  // namespace

std::span<const MethodRow> cloudMethods() { return kRows; }
std::span<const PrefixRow> cloudPrefixes() { return kPrefixRows; }

}  // namespace kv
