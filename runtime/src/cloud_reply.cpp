/*
 * Decodes JSON replies from a reader straight into structs the caller owns. Each value reader is a
 * closure holding a raw pointer to its target, so the target must outlive the read. A record is a
 * list of keys paired with such closures, which readStrictObject calls one level deeper as their
 * keys turn up. decodeStrict starts the outermost closure at depth 0. One false fails the whole
 * decode, but fields read before it keep what was written, so the target is meaningful only after
 * success.
 */
#include "src/cloud_reply.hpp"

#include "base/json.hpp"

#include <limits>

namespace kv {
namespace {

// A plain value; true with `v` null when the member was null.
bool readLeaf(JsonReader& r, int depth, Json& v) { return r.read(v, depth); }

bool nullNext(JsonReader& r, int depth) {
  // The first letter only suggests null; the full read then proves it, so another word starting
  // with n fails.
  if (r.peek() != 'n') return false;
  Json v;
  return r.read(v, depth) && v.is_null();
}

}  // namespace

bool readStrictObject(JsonReader& r, int depth, const std::vector<StrictMember>& members) {
  if (r.peek() == 'n') return nullNext(r, depth);
  if (depth >= kMaxJsonDepth || !r.consume('{')) return false;
  if (r.consume('}')) return true;
  // One flag per declared member, so a repeated key is refused even when its first value was null.
  // A declared member that never appears is not reported: its field keeps its earlier value, and
  // callers check what they require.
  std::vector<char> seen(members.size(), 0);
  std::string key;
  do {
    key.clear();
    if (!r.readKey(key) || !r.consume(':')) return false;
    size_t i = 0;
    while (i < members.size() && key != members[i].key) ++i;
    if (i == members.size() || seen[i]) return false;
    seen[i] = 1;
    // The member's reader must consume exactly one value, as the loop next looks for a comma or
    // the closing brace.
    if (!members[i].read(r, depth + 1)) return false;
  } while (r.consume(','));
  return r.consume('}');
}

bool readStrictList(JsonReader& r, int depth, const StrictValue& element) {
  if (r.peek() == 'n') return nullNext(r, depth);
  if (depth >= kMaxJsonDepth || !r.consume('[')) return false;
  if (r.consume(']')) return true;
  do {
    if (!element(r, depth + 1)) return false;
  } while (r.consume(','));
  return r.consume(']');
}

StrictValue strictString(std::string* out) {
  return [out](JsonReader& r, int depth) {
    Json v;
    if (!readLeaf(r, depth, v)) return false;
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    *out = v.get<std::string>();
    return true;
  };
}

StrictValue strictInt(int64_t* out) {
  return [out](JsonReader& r, int depth) {
    Json v;
    if (!readLeaf(r, depth, v)) return false;
    if (v.is_null()) return true;
    if (v.is_number_unsigned()) {
      // 9223372036854775807 still fits and passes; 9223372036854775808 would turn negative in the
      // cast below, so it is refused first.
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      *out = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    // Reached for negative integers and for everything that is no number; a value held as floating
    // point is refused too.
    if (!v.is_number_integer()) return false;
    *out = v.get<int64_t>();
    return true;
  };
}

StrictValue strictBool(bool* out) {
  return [out](JsonReader& r, int depth) {
    Json v;
    if (!readLeaf(r, depth, v)) return false;
    if (v.is_null()) return true;
    if (!v.is_boolean()) return false;
    *out = v.get<bool>();
    return true;
  };
}

StrictValue strictBooleans() {
  return [](JsonReader& r, int depth) {
    Json v;
    if (!readLeaf(r, depth, v)) return false;
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    for (const auto& [k, member] : v.items())
      if (!member.is_boolean() && !member.is_null()) return false;
    return true;
  };
}

bool decodeStrict(std::string_view body, const StrictValue& top) {
  JsonReader r(body);
  if (r.peek() < 0) return false;
  return top(r, 0) && r.expectEnd();
}

StrictValue strictCloudUser(CloudUser* out) {
  return [out](JsonReader& r, int depth) {
    return readStrictObject(r, depth, {{"id", strictString(&out->id)}, {"username", strictString(&out->username)}});
  };
}

StrictValue strictCloudDevice(CloudDevice* out) {
  return [out](JsonReader& r, int depth) {
    return readStrictObject(r, depth,
                            {{"id", strictString(&out->id)},
                             {"name", strictString(&out->name)},
                             {"createdAt", strictString(&out->createdAt)},
                             {"expiresAt", strictString(&out->expiresAt)}});
  };
}

StrictValue strictCloudAuthReply(CloudAuthReply* out) {
  return [out](JsonReader& r, int depth) {
    return readStrictObject(r, depth,
                            {{"token", strictString(&out->token)},
                             {"expiresAt", strictString(&out->expiresAt)},
                             {"user", strictCloudUser(&out->user)},
                             {"device", strictCloudDevice(&out->device)}});
  };
}

StrictValue strictCloudAccountReply(CloudAccountReply* out) {
  return [out](JsonReader& r, int depth) {
    auto device = [out](JsonReader& rr, int d) {
      // The element is added before it is read, and the pointer to it is used at once, because the
      // next emplace_back may move the vector's storage. A null in the list therefore still adds a
      // device, with default fields.
      out->devices.emplace_back();
      return strictCloudDevice(&out->devices.back())(rr, d);
    };
    return readStrictObject(r, depth,
                            {{"user", strictCloudUser(&out->user)},
                             {"devices", [device](JsonReader& rr, int d) { return readStrictList(rr, d, device); }},
                             {"deviceId", strictString(&out->deviceId)}});
  };
}

std::optional<std::string> cloudErrorReplyCode(std::string_view body) {
  auto doc = parseJSON(body);
  // Looser than the strict readers: other members are ignored, and a body of another shape gives
  // no code rather than an error, which leaves the caller to judge by the HTTP status.
  if (!doc || !doc->is_object()) return std::nullopt;
  auto error = doc->find("error");
  if (error == doc->end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace kv
