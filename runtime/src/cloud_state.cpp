// The private cloud state: cloud-private.json at start-up and on every change, the connected
// test and the status record.
#include "src/cloud_state.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/wipe.hpp"
#include "platform/private_fs.hpp"
#include "src/atomic_json.hpp"
#include "src/cloud_endpoint.hpp"
#include "src/cloud_http.hpp"
#include "src/cloud_snapshot.hpp"
#include "src/project_time.hpp"
#include "src/validation.hpp"

namespace kv {
namespace {

// Appended straight to the data directory, so its leading slash is the separator. The load and the
// save share it, which keeps both on the same file.
constexpr const char* kCloudFile = "/cloud-private.json";

RPCError storageError(const char* message) { return cloudFailure(code::CLOUD_STORAGE_ERROR, message); }

// The start-up refusal of a cloud-private.json that holds no valid state: it names the file and
// the way past it, since nothing else in that file is needed to start.
RPCError damaged(const char* what, const std::string& path) {
  return {code::CLOUD_STORAGE_ERROR,
          std::string(what) + " in " + path +
              ". Moving this file aside signs this device out of the cloud account and keeps every local "
              "connection and project.",
          std::nullopt};
}

// A SHA-256 digest is 32 bytes, so its hex form has exactly 64 characters; a text of 63 or 65
// fails on length alone.
bool snapshotDigest(std::string_view text) { return text.size() == 64 && lowerHex(text); }

// The digests by id of each kind; none unless both kinds are objects of digests.
std::optional<CloudSentEntities> decodeSentEntities(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  CloudSentEntities out;
  auto kind = [&](const char* name, std::map<std::string, std::string>& into) {
    // A missing kind fails the whole record, but an empty object passes:
    // {"connections":{},"projects":{}} is accepted, {"connections":{}} is not.
    if (!doc->contains(name) || !(*doc)[name].is_object()) return false;
    for (auto it = (*doc)[name].begin(); it != (*doc)[name].end(); ++it) {
      if (!it.value().is_string() || !snapshotDigest(it.value().get<std::string>())) return false;
      into[it.key()] = it.value().get<std::string>();
    }
    return true;
  };
  if (!kind("connections", out.connections) || !kind("projects", out.projects)) return std::nullopt;
  return out;
}

// Unknown keys are ignored (the request decoder's rules); a user that is not an object fails.
Err decodeCloudPrivate(std::string_view text, CloudPrivate& out) {
  RawJSON upload;
  Decoder d;
  d.field("token", &out.token)
      .custom("user",
              [&out](const Json& v) {
                // Decoded into a local first, so the account has no user at all rather than a
                // half-filled one when a field fails. A result from decodeValue means failure.
                CloudUser u;
                Decoder ud;
                ud.field("id", &u.id).field("username", &u.username);
                if (!v.is_object() || ud.decodeValue(v)) return false;
                out.user = std::move(u);
                return true;
              })
      .field("deviceId", &out.deviceId)
      .field("expiresAt", &out.expiresAt)
      .field("lastSyncAt", &out.lastSyncAt)
      .field("revision", &out.revision)
      .field("autoSync", &out.autoSync)
      .field("base", &out.base)
      .field("upload", &upload);
  if (auto err = d.decode(text)) return err;
  if (upload.text.empty()) return std::nullopt;
  CloudUpload sent;
  RawJSON entities;
  Decoder ud;
  ud.field("digest", &sent.digest).field("sent", &entities).field("base", &sent.base);
  if (!upload.text.starts_with('{')) return RPCError::invalidParams();
  if (auto err = ud.decode(upload.text)) return err;
  // A record without entity digests is still accepted and leaves `sent` unset; the sync then
  // compares the digest of the whole snapshot instead. Digests that are present but malformed fail
  // the entire state.
  if (!entities.text.empty()) {
    sent.sent = decodeSentEntities(entities.text);
    if (!sent.sent) return RPCError::invalidParams();
  }
  out.upload = std::move(sent);
  return std::nullopt;
}

// A saved snapshot text that is absent, or decodes and passes the snapshot rules.
bool validSavedSnapshot(const RawJSON& saved) {
  if (saved.text.empty()) return true;
  auto snapshot = decodeCloudBase(saved.text);
  return snapshot && !validateCloudSnapshot(*snapshot);
}

}  // namespace

// The endpoint and the default client are set before the file is read, so they are in place even
// when there is no account file. The account is built and checked in a local and installed last:
// an early return leaves cloud.account as it was.
Err loadCloud(CloudState& cloud, const std::string& dataDir) {
  auto endpoint = cloudEndpointFromBuild();
  if (!endpoint) return endpoint.error();
  cloud.endpoint = *endpoint;
  cloud.defaultClient = newCurlCloudClient(cloud.endpoint.caFile);

  const std::string path = dataDir + kCloudFile;
  auto file = readLocalFile(path, {kCloudBodyBytes, false, true});
  if (file.failed == FileCheck::kMissing) return std::nullopt;
  // An open that fails cannot read the state; a read that fails, or too much, is invalid state.
  if (file.failed == FileCheck::kTooLarge || file.failed == FileCheck::kRead)
    return damaged("Invalid private cloud state", path);
  if (!file) return storageError("Could not read private cloud state");

  CloudPrivate next;
  // A file that is empty or holds only white space is refused as damaged, unlike a missing one,
  // which means no account.
  Err decoded = trimSpace(file.value).empty() ? Err(RPCError::invalidParams()) : decodeCloudPrivate(file.value, next);
  // The text holds the token, so it is wiped before the decode result is looked at, on success and
  // failure alike.
  wipeString(file.value);
  if (decoded) return damaged("Invalid private cloud state", path);
  // A token needs a user and a device id to go with it. The expiry is not checked here: an
  // unreadable one loads and later counts as not connected.
  if (!next.token.empty() &&
      (!cloudString(next.token, kCloudTokenBytes, false) || !next.user || !validProjectID(next.user->id) ||
       !validProjectID(next.deviceId))) {
    wipeString(next.token);
    return damaged("Invalid private cloud state", path);
  }
  if (next.revision < 0 || next.revision > kCloudMaxRevision) {
    wipeString(next.token);
    return damaged("Invalid private cloud revision", path);
  }
  // An upload record may lack its base, which means the upload was the local snapshot itself, but
  // it must have a digest.
  if (!validSavedSnapshot(next.base) ||
      (next.upload && (!snapshotDigest(next.upload->digest) || !validSavedSnapshot(next.upload->base)))) {
    wipeString(next.token);
    return damaged("Invalid saved cloud base", path);
  }
  // Without a token nothing else is kept, neither user, base, revision nor upload. The checks
  // above have already run, so a file with no token and revision -1 is refused, not reset.
  if (next.token.empty()) next = CloudPrivate{};
  if (protectPath(path, false)) return storageError("Could not protect private cloud state");
  cloud.account = std::move(next);
  return std::nullopt;
}

// Memory changes only after the file is written, so a failure leaves the account and the conflicts
// as they were. The size limit is the one loadCloud reads with; a larger file would be refused at
// the next start.
Err writeCloudAccountLocked(CloudState& cloud, const std::string& dataDir, const CloudPrivate& next) {
  auto text = encodeCloudPrivate(next);
  if (!text || text->size() > kCloudBodyBytes) {
    if (text) wipeString(*text);
    return storageError("Private cloud state exceeds local limits");
  }
  Err written = atomicJSONBytes(dataDir + kCloudFile, *text);
  wipeString(*text);
  if (written) return storageError("Could not save private cloud state");
  // A new token ends the conflict context of the last sync.
  if (next.token != cloud.account.token) dropCloudConflictsLocked(cloud);
  // The old account is moved out so that its token can be wiped once replaced. `next` must
  // therefore not be cloud.account itself, and the caller still has its own copy of the token to
  // wipe.
  CloudPrivate old = std::move(cloud.account);
  cloud.account = next;
  wipeString(old.token);
  return std::nullopt;
}

void dropCloudConflictsLocked(CloudState& cloud) {
  cloud.conflict.reset();
  cloud.pendingConflicts.clear();
}

Err storageBlockedLocked(const CloudState& cloud) {
  if (cloud.storageBlocked) return storageError("Restart Kestrelvane to recover an interrupted local save");
  return std::nullopt;
}

bool cloudConnectedLocked(const CloudState& cloud) {
  const CloudPrivate& account = cloud.account;
  if (account.token.empty() || !account.user) return false;
  // An expiry that does not parse counts as expired, and so does the exact moment of expiry, since
  // the comparison is strict.
  auto expires = parseRFC3339(account.expiresAt);
  return expires && std::chrono::system_clock::now() < *expires;
}

Json cloudStatusLocked(const CloudState& cloud) {
  const CloudPrivate& account = cloud.account;
  const bool connected = cloudConnectedLocked(cloud);
  // Covers any token that does not connect. With no token both flags are false, so a signed-out
  // device is not reported as needing to sign in again.
  const bool expired = !account.token.empty() && !connected;
  Json out = Json::object();
  if (!cloud.pendingConflicts.empty()) {
    Json conflicts = Json::array();
    for (const auto& c : cloud.pendingConflicts) conflicts.push_back(toJson(c));
    out["conflicts"] = std::move(conflicts);
  }
  out["backgroundSync"] = cloud.backgroundStarted;
  out["connected"] = connected;
  out["endpoint"] = cloud.endpoint.base;
  // The user is dereferenced here, which relies on cloudConnectedLocked having required one.
  if (connected) {
    out["user"] = toJson(*account.user);
    out["deviceId"] = account.deviceId;
    out["expiresAt"] = account.expiresAt;
  }
  if (!account.lastSyncAt.empty()) out["lastSyncAt"] = account.lastSyncAt;
  out["revision"] = account.revision;
  // Only the reply says false while expired; the stored setting stays as it is.
  out["autoSync"] = expired ? false : account.autoSync;
  // An expired sign-in takes the place of the last sync's error code, which stays stored in
  // cloud.error.
  const std::string error = expired ? std::string(code::CLOUD_AUTH_REQUIRED) : cloud.error;
  if (!error.empty()) out["error"] = error;
  return out;
}

}  // namespace kv
