// cloudRequest: the single HTTPS/JSON exchange with the cloud service, and the mapping of its
// failures to the service's codes and messages.
#include "src/cloud_request.hpp"

#include "base/json.hpp"
#include "base/wipe.hpp"
#include "src/cloud_http.hpp"
#include "src/cloud_reply.hpp"
#include "src/cloud_state.hpp"
#include "src/vault_state.hpp"

namespace kv {
namespace {

RPCError unavailable() { return cloudFailure(code::CLOUD_UNAVAILABLE, "Harrowmerle Cloud is unavailable; try again"); }

// A service error code, honoured only on its own path.
std::optional<RPCError> serviceCode(const std::string& path, const std::string& code) {
  struct Row {
    const char* path;
    const char* code;
    const char* reported;
    const char* message;
  };
  static constexpr Row kRows[] = {
      {"/v1/auth/register", "REGISTRATION_LIMITED", code::REGISTRATION_LIMITED,
       "Too many registration attempts; try again later"},
      {"/v1/auth/register", "REGISTRATION_CAPACITY", code::REGISTRATION_CAPACITY,
       "Free registration is temporarily at capacity; try again later"},
      {"/v1/auth/register", "REGISTRATION_FAILED", code::REGISTRATION_FAILED,
       "Registration could not be completed; check the details and try again"},
      {"/v1/vault", "VAULT_CONFLICT", code::CLOUD_CONFLICT, "Encrypted credentials changed on another device"},
      {"/v1/vault", "VAULT_IDENTITY_CONFLICT", code::CLOUD_VAULT_CONFLICT, "The encrypted vault identity changed"},
      {"/v1/vault", "INVALID_VAULT", code::CLOUD_VAULT_INVALID_DATA, "The encrypted vault did not pass validation"},
  };
  // Both strings must match exactly: VAULT_CONFLICT on /v1/vault is reported as CLOUD_CONFLICT,
  // while the same code on /v1/account finds no row and the HTTP status decides.
  for (const auto& row : kRows)
    if (path == row.path && code == row.code) return cloudFailure(row.reported, row.message);
  return std::nullopt;
}

// The fallback once no service code was recognised. A status without a case of its own, such as
// 404 or 503, is reported as unavailable.
RPCError statusFailure(int status) {
  switch (status) {
    case 400:
    case 422:
      return cloudFailure(code::CLOUD_INVALID_PARAMS, "Cloud did not accept these details");
    case 401:
      return cloudFailure(code::CLOUD_AUTH_REQUIRED, "Cloud credentials expired or were not accepted");
    case 403:
      return cloudFailure(code::CLOUD_ACCESS_DENIED, "Cloud access or invitation was not accepted");
    case 409:
      return cloudFailure(code::CLOUD_CONFLICT, "Cloud data changed; refresh and try again");
    case 429:
      return cloudFailure(code::CLOUD_RATE_LIMITED, "Too many cloud requests; try again later");
    default:
      return unavailable();
  }
}

}  // namespace

Err saveCloudLocked(const CloudReach& reach, const CloudPrivate& next) {
  CloudState& cloud = reach.state<CloudState>();
  const CloudPrivate& current = cloud.account;
  // The account counts as left when `next` has no user, another user's id or an empty token.
  // Signing in again as the same user with a new token keeps the vault, and with no current user
  // there is nothing to clear.
  if (current.user && (!next.user || next.user->id != current.user->id || next.token.empty())) {
    // A vault that cannot be switched off stops an account switch, never a sign-out: the vault
    // is dropped from memory by then, its key wiped.
    Err cleared = clearVaultAccount(reach.state<VaultState>(), cloud, reach.services().dataDirectory());
    if (cleared && !next.token.empty()) return cleared;
  }
  return saveCloudSettingsLocked(cloud, reach.services(), next);
}

Err saveCloudSettingsLocked(CloudState& cloud, const CallServices& services, const CloudPrivate& next) {
  // Checked before the write, so a blocked store leaves both the file and the account in memory as
  // they were.
  if (auto err = services.storageBlocked()) return err;
  return writeCloudAccountLocked(cloud, services.dataDirectory(), next);
}

Err cloudRequest(const CloudReach& reach, const std::string& method, const std::string& path, const Json* body,
                 const StrictValue* reply, bool authenticated) {
  std::optional<std::string> text;
  if (body) {
    // Encoding can fail, and that is reported like an oversized body. The exchange takes the
    // resulting text over and wipes it on each of its return paths; the Json itself stays the
    // caller's to wipe.
    text = encodeJSON(*body);
    if (!text) return cloudFailure(code::CLOUD_INVALID_DATA, "Cloud request exceeds limits");
  }
  return cloudExchange(reach, method, path, std::move(text), reply, authenticated);
}

Err cloudExchange(const CloudReach& reach, const std::string& method, const std::string& path,
                  std::optional<std::string> body, const StrictValue* reply, bool authenticated) {
  CloudState& cloud = reach.state<CloudState>();
  CloudHttpRequest request;
  // The checks ahead of the send each wipe the body before returning, since it may hold a
  // password. A new early return placed here has to do the same.
  if (body && body->size() > kCloudBodyBytes) {
    wipeString(*body);
    return cloudFailure(code::CLOUD_INVALID_DATA, "Cloud request exceeds limits");
  }
  request.body = std::move(body);
  // Once the service is stopping no exchange starts, and the one in flight is aborted.
  if (cloud.backgroundStop.fired()) {
    if (request.body) wipeString(*request.body);
    return unavailable();
  }
  request.method = method;
  request.url = cloud.endpoint.base + path;
  request.headers.emplace_back("Accept", "application/json");
  if (request.body) request.headers.emplace_back("Content-Type", "application/json");
  // Lets the client give up in the middle of a send. It refers to the cloud state, which must
  // outlive the request.
  request.cancelled = [&cloud] { return cloud.backgroundStop.fired(); };
  if (authenticated) {
    if (!cloudConnectedLocked(cloud)) {
      if (request.body) wipeString(*request.body);
      return cloudFailure(code::CLOUD_AUTH_REQUIRED, "Sign in to Harrowmerle Cloud");
    }
    request.headers.emplace_back("Authorization", "Bearer " + cloud.account.token);
  }

  // A client set on the state wins over the default one. The local shared pointer keeps it alive
  // until the send has returned.
  std::shared_ptr<CloudClient> client = cloud.client ? cloud.client : cloud.defaultClient;
  CloudHttpResponse response = client->send(request);
  // Wiped before the outcome is looked at, so the failure returns below need not do it.
  if (request.body) wipeString(*request.body);
  switch (response.outcome) {
    case CloudHttpResponse::Outcome::NotBuilt:
      return cloudFailure(code::CLOUD_UNAVAILABLE, "Cloud request could not be created");
    case CloudHttpResponse::Outcome::Unavailable:
      return unavailable();
    case CloudHttpResponse::Outcome::TooLarge:
      return cloudFailure(code::CLOUD_INVALID_DATA, "Cloud response exceeds limits");
    case CloudHttpResponse::Outcome::Received:
      break;
  }
  // Measured here as well, so the limit holds whichever client delivered the body.
  if (response.body.size() > kCloudBodyBytes) {
    wipeString(response.body);
    return cloudFailure(code::CLOUD_INVALID_DATA, "Cloud response exceeds limits");
  }

  if (response.status < 200 || response.status > 299) {
    // The code is copied out before the body is wiped. A recognised code wins over the status and
    // returns ahead of the sign-out below: a 409 on /v1/vault with VAULT_IDENTITY_CONFLICT gives
    // CLOUD_VAULT_CONFLICT, where the status alone would give CLOUD_CONFLICT.
    auto serviceError = cloudErrorReplyCode(response.body);
    wipeString(response.body);
    if (serviceError)
      if (auto row = serviceCode(path, *serviceError)) return *row;
    // Only an exchange that sent the saved token may end the account; a 401 to a login attempt
    // leaves the present one signed in. The empty CloudPrivate has neither user nor token, so
    // saveCloudLocked takes it as a sign-out, and a failed save is returned in place of the status
    // error.
    if (response.status == 401 && authenticated) {
      if (auto err = saveCloudLocked(reach, CloudPrivate{})) return err;
      cloud.error = code::CLOUD_AUTH_REQUIRED;
    }
    return statusFailure(response.status);
  }
  // Decoding comes before the wipe because the readers copy strings out of the body. Without a
  // reader any 2xx body is accepted.
  const bool decoded = !reply || decodeStrict(response.body, *reply);
  wipeString(response.body);  // a sign-in reply holds the token
  if (!decoded) return cloudFailure(code::CLOUD_INVALID_DATA, "Cloud returned an invalid response");
  return std::nullopt;
}

}  // namespace kv
