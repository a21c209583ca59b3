// Strict decoding of the cloud service's replies: one JSON value and only white space after it,
// an empty body refused, and at every depth a member whose key the record does not declare, or a
// key given twice, refused. Keys match exactly. null leaves a field as it was (an absent record,
// an empty list). Built on the service's one JSON reader, member by member.
#pragma once

#include "base/json_reader.hpp"
#include "src/cloud_types.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct StrictMember {
  const char* key;
  StrictValue read;
};

// An object with only these members, each at most once.
bool readStrictObject(JsonReader& r, int depth, const std::vector<StrictMember>& members);
// An array whose every element `element` reads.
bool readStrictList(JsonReader& r, int depth, const StrictValue& element);

StrictValue strictString(std::string* out);
// An integer literal that fits 64 bits.
StrictValue strictInt(int64_t* out);
StrictValue strictBool(bool* out);
// An object of booleans whatever its keys ("object of booleans").
StrictValue strictBooleans();

// The whole body as one value read by `top`.
bool decodeStrict(std::string_view body, const StrictValue& top);

// The service's records.
StrictValue strictCloudUser(CloudUser* out);
StrictValue strictCloudDevice(CloudDevice* out);
StrictValue strictCloudAuthReply(CloudAuthReply* out);
StrictValue strictCloudAccountReply(CloudAccountReply* out);

// The code of a `cloudErrorReply` body ({"error":{"code":…}}), or none.
std::optional<std::string> cloudErrorReplyCode(std::string_view body);

}  // namespace kv
