// Records of the cloud account: the private state kept in cloud-private.json, the parameters of
// the cloud.* methods and the service's replies, and the text rules they share.
#pragma once

#include "base/errors.hpp"
#include "base/json.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class JsonReader;

// Reads one value of a reply at `depth` open containers (cloud_reply.hpp); false when it does
// not fit the record.
using StrictValue = std::function<bool(JsonReader&, int depth)>;

// Where the service is: the build's base address, or in a test-hooks build the test's, and the
// test's CA file (empty: the system's trust anchors).
struct CloudEndpoint {
  std::string base;
  std::string caFile;
};

// Request and reply bodies, and cloud-private.json, are bounded by this.
inline constexpr size_t kCloudBodyBytes = 13u << 20;
// The whole exchange, connection and TLS included.
inline constexpr std::chrono::milliseconds kCloudExchangeTimeout{25000};
inline constexpr int64_t kCloudMaxRevision = (int64_t{1} << 53) - 1;
inline constexpr size_t kCloudTokenBytes = 4096;
inline constexpr size_t kCloudNameBytes = 100;
inline constexpr size_t kCloudPasswordBytes = 1024;
inline constexpr size_t kCloudMaxDevices = 20;

struct CloudUser {
  std::string id;
  std::string username;
};

struct CloudDevice {
  std::string id;
  std::string name;
  std::string createdAt;
  std::string expiresAt;
};

// The digest of each entity an upload sent (of its canonical JSON), by id.
struct CloudSentEntities {
  std::map<std::string, std::string> connections;
  std::map<std::string, std::string> projects;
};

// A workspace upload written down before it is sent: the service may take it and the answer
// never arrive (a lost reply, a stop of this process). A later sync merges each entity that the
// service holds exactly as this upload sent it (an absence as an absence) against `base`'s: the
// local snapshot the upload was made from, or, when `base` is empty, the uploaded snapshot itself
// (it was the local one). A record written without `sent` matches only when the service holds
// the whole uploaded snapshot.
struct CloudUpload {
  std::string digest;  // snapshot digest of the uploaded snapshot
  RawJSON base;
  std::optional<CloudSentEntities> sent;
};

// The private account state (`cloudPrivate`); its JSON form is the whole of cloud-private.json.
struct CloudPrivate {
  std::string token;  // never in a reply or a log
  std::optional<CloudUser> user;
  std::string deviceId;
  std::string expiresAt;
  std::string lastSyncAt;
  int64_t revision = 0;
  bool autoSync = false;
  // The merge base of the last completed sync, kept as the JSON text it was saved with; empty when
  // there is none.
  RawJSON base;
  // The upload under way or unanswered since the last completed sync; none once a sync commits.
  std::optional<CloudUpload> upload;
};

// The one params record of every cloud.* method (`cloudParams`); each method reads its own keys.
struct CloudParams {
  std::string username;
  std::string password;
  std::string inviteCode;
  std::string deviceName;
  std::string deviceId;
  std::string currentPassword;
  std::string newPassword;
  bool autoSync = false;
  std::string resolution;
  bool downloadOnly = false;

  // The passwords are wiped when the call is over.
  ~CloudParams();
};

struct CloudAuthReply {
  std::string token;
  std::string expiresAt;
  CloudUser user;
  CloudDevice device;

  ~CloudAuthReply();
};

struct CloudAccountReply {
  CloudUser user;
  std::vector<CloudDevice> devices;
  std::string deviceId;
};

// The text rule of every cloud and vault field: not blank after trimming Unicode white space
// (unless allowEmpty), at most maxBytes, valid UTF-8, no C0 or C1 control and no DEL.
bool cloudString(std::string_view text, size_t maxBytes, bool allowEmpty);

// The id as one URL path segment: every byte but the unreserved ones of RFC 3986 percent-encoded.
std::string escapePathSegment(std::string_view id);

// Compact JSON of the private state, keys in the record's order, empty fields left out; nullopt
// when it cannot be encoded.
std::optional<std::string> encodeCloudPrivate(const CloudPrivate& c);

// An RPCError with one of the fixed cloud codes and messages.
RPCError cloudFailure(const char* code, const char* message);

Json toJson(const CloudUser& u);
Json toJson(const CloudDevice& d);
// {"connections": {id: digest}, "projects": {id: digest}}, ids in order.
Json toJson(const CloudSentEntities& e);

}  // namespace kv
