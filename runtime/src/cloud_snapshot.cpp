/*
 * Brings connections and projects into the one form that is compared and exchanged with the cloud
 * service, and encodes, digests, validates and decodes that form. Per-field rules decide what
 * leaves the device: templates walk each record and copy only the fields marked for the cloud.
 * Normalising then fixes the volatile values and the order, so that equal content gives equal
 * text. Texts are made per entity and kept aligned by index with the snapshot's lists, so they can
 * be joined, measured and reused without encoding again.
 */
#include "src/cloud_snapshot.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/sha256_stream.hpp"
#include "src/cloud_types.hpp"
#include "src/project_cloud_form.hpp"
#include "src/project_store.hpp"
#include "src/project_time.hpp"
#include "src/project_validation.hpp"
#include "src/record_fields.hpp"
#include "src/remote_paths.hpp"
#include "src/validation.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>
#include <type_traits>

namespace kv {
namespace {

RPCError invalid(const char* message) { return cloudFailure(code::CLOUD_INVALID_DATA, message); }

// Compares ids alone, and std::sort is not stable, so the order of two entries with the same id is
// unspecified.
template <class T>
void sortById(std::vector<T>& list) {
  std::sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.id < b.id; });
}

// Appends the canonical texts of `list` as a JSON array.
template <class T>
bool appendList(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    auto text = canonicalJSON(list[i]);
    // Leaves `out` half written; the caller has to discard it.
    if (!text) return false;
    if (i) out += ',';
    out += *text;
  }
  out += ']';
  return true;
}

// The copy of a value that goes to the cloud service: of a record, its cloud fields only (the
// others keep their defaults), recursively.
template <class T>
T cloudCopy(const T& v) {
  if constexpr (Record<T>) {
    // A local field keeps its default in the copy, so it must vanish from the JSON when empty;
    // otherwise the text sent would still name it.
    static_assert(localFieldsOmitEmpty<T>(), "a local field of a record that travels must be omitted when empty");
    T out{};
    forEachField<T>([&](const auto& f) {
      if (f.rule.cloud) out.*f.member = cloudCopy(v.*f.member);
    });
    return out;
  } else if constexpr (kIsVector<T>) {
    T out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(cloudCopy(item));
    return out;
  } else if constexpr (kIsOptional<T>) {
    // An absent optional stays absent and a present but empty one stays present, since the two can
    // encode differently.
    if (!v) return T{};
    return T{cloudCopy(*v)};
  } else {
    return v;
  }
}

// Whether T has a field that stays local, at any depth.
template <class T>
constexpr bool hasLocalFields() {
  if constexpr (kIsVector<T> || kIsOptional<T>) {
    return hasLocalFields<typename T::value_type>();
  } else if constexpr (Record<T>) {
    // The null pointer serves only to select the record type. The fold is true as soon as one
    // field is local itself or holds a local one deeper down.
    return std::apply(
        [](const auto&... f) {
          return ((!f.rule.cloud || hasLocalFields<typename std::decay_t<decltype(f)>::Value>()) || ...);
        },
        recordFields(static_cast<const T*>(nullptr)));
  } else {
    return false;
  }
}

// Whether every field that stays local is empty at every depth, as in a cloud copy.
template <class T>
bool localFieldsEmpty(const T& v) {
  // Settled at compile time, so types without local fields cost no walk through their elements.
  if constexpr (!hasLocalFields<T>()) {
    return true;
  } else if constexpr (kIsVector<T>) {
    for (const auto& item : v)
      if (!localFieldsEmpty(item)) return false;
    return true;
  } else if constexpr (kIsOptional<T>) {
    return !v || localFieldsEmpty(*v);
  } else {
    bool empty = true;
    forEachField<T>([&](const auto& f) {
      // A cloud field is searched deeper for local ones, while a local field must itself be empty.
      // Once one fails, the remaining fields are visited but no longer tested.
      empty = empty && (f.rule.cloud ? localFieldsEmpty(v.*f.member) : isEmptyValue(v.*f.member));
    });
    return empty;
  }
}

// Only id and text limits bear on a string; a range limit passes here and is enforced by the
// integer overload.
bool withinLimit(const CloudLimit& limit, const std::string& text) {
  switch (limit.kind) {
    case CloudLimit::kId: return validProjectID(text);
    case CloudLimit::kText: return cloudString(text, limit.maxBytes, limit.allowEmpty);
    case CloudLimit::kNone:
    case CloudLimit::kRange: break;
  }
  return true;
}

// Both bounds are inclusive: with a minimum of 1 and a maximum of 5, 5 passes and 6 fails.
bool withinLimit(const CloudLimit& limit, int64_t value) {
  return limit.kind != CloudLimit::kRange || (value >= limit.min && value <= limit.max);
}

// The cloud limits of the record's fields, in list order.
template <Record R>
bool withinCloudLimits(const R& record) {
  bool within = true;
  forEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Value;
    // Strings and 64-bit integers directly in the record are checked; nested records, lists and
    // optionals are passed over.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t>)
      within = within && withinLimit(f.rule.limit, record.*f.member);
  });
  return within;
}

Err validConnectionEntry(const Connection& c, std::set<std::string>& seen) {
  // validConnection returns an error, so a true value means invalid. It is given the cloud copy,
  // which keeps local fields from affecting the verdict. The failed insert is what catches a
  // duplicate id.
  if (!withinCloudLimits(c) || !seen.insert(c.id).second || validConnection(cloudConnection(c)))
    return invalid("Cloud snapshot contains an invalid connection");
  return std::nullopt;
}

Err validProjectEntry(const Project& p, std::set<std::string>& seen, std::optional<size_t> compactBytes) {
  if (!seen.insert(p.id).second || !withinCloudLimits(p) || validateProject(p, compactBytes))
    return invalid("Cloud snapshot contains an invalid project");
  // An empty timestamp is accepted; one that is present must parse.
  if (!p.updatedAt.empty() && !parseRFC3339(p.updatedAt)) return invalid("Cloud project timestamp is invalid");
  if (p.runbooks)
    for (const auto& r : *p.runbooks)
      for (const auto& param : r.parameters)
        if (privateParameterName(param.name) && !param.defaultValue.empty())
          return invalid("Cloud snapshot contains a private parameter default");
  if (p.workspace) {
    // The workspace's own file path is tested apart from the list, because it need not appear
    // there.
    bool privatePath = sensitivePath(p.workspace->filePath);
    for (const auto& f : p.workspace->files) privatePath = privatePath || sensitivePath(f.path);
    if (privatePath) return invalid("Cloud snapshot contains a private workspace path");
  }
  return std::nullopt;
}

}  // namespace

Project cloudProject(const std::set<std::string>& excluded, const Project& p) {
  Project out = cloudCopy(p);
  // Revision and time are replaced by constants, so two devices holding the same content produce
  // the same text however often each has saved it.
  out.revision = 1;
  out.updatedAt = kCloudProjectTime;
  // An absent list becomes an empty one, so that the two do not count as a difference.
  if (!out.groups) out.groups.emplace();
  if (!out.runbooks) out.runbooks.emplace();
  // Works on the copy, so the caller's project keeps its private values.
  removePrivateFields(excluded, out);
  return out;
}

Connection cloudConnection(const Connection& c) { return cloudCopy(c); }

CloudSnapshot normalizeCloudSnapshot(const std::vector<Connection>& connections, const std::vector<Project>& projects) {
  CloudSnapshot out;
  out.connections.reserve(connections.size());
  for (const auto& c : connections) out.connections.push_back(cloudConnection(c));
  out.projects.reserve(projects.size());
  // Normalising excludes nothing by name, so it passes an empty set, shared by all calls.
  static const std::set<std::string> none;
  for (const auto& p : projects) out.projects.push_back(cloudProject(none, p));
  sortById(out.connections);
  sortById(out.projects);
  return out;
}

// Tests, without copying, for what normalizeCloudSnapshot produces. The order must be strictly
// ascending: ids a, b pass, while a, a fail, so a normal snapshot also has no duplicate ids within
// a list.
bool isNormalCloudSnapshot(const CloudSnapshot& s) {
  for (size_t i = 0; i < s.connections.size(); ++i)
    if (!localFieldsEmpty(s.connections[i]) || (i && !(s.connections[i - 1].id < s.connections[i].id))) return false;
  for (size_t i = 0; i < s.projects.size(); ++i) {
    const Project& p = s.projects[i];
    if ((i && !(s.projects[i - 1].id < p.id)) || !localFieldsEmpty(p) || p.revision != 1 || p.updatedAt != kCloudProjectTime || !p.groups ||
        !p.runbooks)
      return false;
    // Repeats the conditions on private defaults and paths that validProjectEntry applies, here as
    // a plain yes or no.
    for (const auto& r : *p.runbooks)
      for (const auto& param : r.parameters)
        if (!param.defaultValue.empty() && privateParameterName(param.name)) return false;
    if (p.workspace) {
      if (sensitivePath(p.workspace->filePath)) return false;
      for (const auto& f : p.workspace->files)
        if (sensitivePath(f.path)) return false;
    }
  }
  return true;
}

std::optional<std::string> canonicalJSON(const Connection& c) { return encodeJSON(toJson(c)); }
std::optional<std::string> canonicalJSON(const Project& p) {
  std::string out;
  if (!appendProjectJSON(out, p)) return std::nullopt;
  return out;
}

// Must give the same bytes as joinCloudTexts, connections first, or text and digests made by the
// two routes would no longer match.
std::optional<std::string> canonicalJSON(const CloudSnapshot& s) {
  std::string out = "{\"connections\":";
  if (!appendList(out, s.connections)) return std::nullopt;
  out += ",\"projects\":";
  if (!appendList(out, s.projects)) return std::nullopt;
  out += '}';
  return out;
}

std::optional<CloudTexts> cloudTexts(const CloudSnapshot& s) {
  CloudTexts out;
  out.connections.reserve(s.connections.size());
  out.projects.reserve(s.projects.size());
  for (const auto& c : s.connections) {
    auto text = canonicalJSON(c);
    // One failure discards everything, since a skipped entity would break the alignment by index.
    if (!text) return std::nullopt;
    out.connections.push_back(std::move(*text));
  }
  for (const auto& p : s.projects) {
    auto text = canonicalJSON(p);
    if (!text) return std::nullopt;
    out.projects.push_back(std::move(*text));
  }
  return out;
}

std::string joinCloudTexts(const CloudTexts& t) {
  // The fixed parts take 32 bytes, so 40 covers them, and one byte per entity covers its comma.
  // Two connections of 10 bytes and no projects reserve 62 and use 53, so the string does not grow
  // while being filled.
  size_t bytes = 40 + t.connections.size() + t.projects.size();
  for (const auto& c : t.connections) bytes += c.size();
  for (const auto& p : t.projects) bytes += p.size();
  std::string out;
  out.reserve(bytes);
  auto list = [&](const std::vector<std::string>& texts) {
    out += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ',';
      out += texts[i];
    }
    out += ']';
  };
  out += "{\"connections\":";
  list(t.connections);
  out += ",\"projects\":";
  list(t.projects);
  out += '}';
  return out;
}

std::string digestOf(std::string_view text) { return hexLower(sha256(text)); }

// Input order and local fields do not affect the result, because both lists are normalised first.
// localCloudDigest does neither, so digests from the two must not be compared with each other.
std::string cloudSnapshotDigest(const std::vector<Connection>& connections, const std::vector<Project>& projects) {
  auto text = canonicalJSON(normalizeCloudSnapshot(connections, projects));
  return digestOf(text ? *text : std::string());
}

std::string localCloudDigest(const std::map<std::string, Connection>& connections, const std::vector<Project>& projects) {
  std::vector<const Project*> list;
  list.reserve(projects.size());
  // The pointers refer to the caller's vector and are used only during this call.
  for (const auto& p : projects) list.push_back(&p);
  return localCloudDigest(connections, list);
}

std::string localCloudDigest(const std::map<std::string, Connection>& connections,
                             const std::vector<const Project*>& projects) {
  // The digest of {"connections":[…],"projects":[…]}, fed entity by entity.
  Sha256Stream digest;
  // One buffer shared by the loop and the encoders: it is cleared for each item, takes the comma
  // first, and then the encoder appends the entity's text.
  std::string text;
  bool encoded = true;
  auto list = [&](const auto& items, auto each) {
    digest.update("[");
    bool first = true;
    for (const auto& item : items) {
      text.clear();
      if (!first) text += ',';
      first = false;
      // After the first failure no further item is encoded, as the digest is dropped at the end
      // anyway.
      encoded = encoded && each(item);
      digest.update(text);
    }
    digest.update("]");
  };
  digest.update("{\"connections\":");
  list(connections, [&](const auto& entry) {  // map: id order, key paths kept
    auto one = canonicalJSON(entry.second);
    if (one) text += *one;
    return one.has_value();
  });
  digest.update(",\"projects\":");
  // Projects are hashed in the order given, so the caller must keep that order steady for the
  // digest to stay the same.
  list(projects, [&](const Project* p) { return appendProjectJSON(text, *p); });
  digest.update("}");
  // Saved data always encodes; should it not, every call differs and the sync starts over.
  return encoded ? digest.hexDigest() : newID("undigested_");
}

std::map<std::string, std::string> cloudEntities(const CloudSnapshot& s, std::string_view kind) {
  std::map<std::string, std::string> out;
  auto add = [&](const auto& list) {
    for (const auto& e : list) {
      auto text = canonicalJSON(e);
      // Should an id occur twice, the later entity replaces the earlier.
      out[e.id] = text ? *text : std::string();
    }
  };
  // Any kind other than "connection" selects the projects.
  if (kind == "connection") add(s.connections);
  else add(s.projects);
  return out;
}

Err validateCloudSnapshot(const CloudSnapshot& s) { return validateCloudSnapshot(s, nullptr); }

// Given texts must come from this very snapshot: they are indexed by its project positions and
// stand in for its encoding. The counts are checked first, which bounds the work that follows.
Err validateCloudSnapshot(const CloudSnapshot& s, const CloudTexts* given) {
  if (!s.hasConnections || !s.hasProjects || s.connections.size() > kCloudMaxConnections ||
      s.projects.size() > kCloudMaxProjects)
    return invalid("Cloud snapshot has invalid collection limits");
  std::set<std::string> seen;
  for (const auto& c : s.connections)
    if (auto err = validConnectionEntry(c, seen)) return err;
  // Ids must be unique within each list only, so a connection and a project may share one.
  seen.clear();
  // Each entity is encoded once: for its own size, the set's size and the snapshot's text.
  std::optional<CloudTexts> own;
  if (!given) own = cloudTexts(s);
  // Null when an entity failed to encode. The checks carry on regardless, so that a faulty project
  // is reported as such before the general error further down.
  const CloudTexts* texts = given ? given : own ? &*own : nullptr;
  std::vector<std::optional<size_t>> sizes;
  sizes.reserve(s.projects.size());
  for (size_t i = 0; i < s.projects.size(); ++i) {
    // Without texts some project does not encode: its own encoding tells whether it is this one.
    sizes.push_back(texts ? std::optional<size_t>(texts->projects[i].size()) : projectCompactBytes(s.projects[i]));
    if (auto err = validProjectEntry(s.projects[i], seen, sizes.back())) return err;
  }
  if (projectSetSizeOf(sizes)) return invalid("Cloud projects exceed local storage limits");
  if (!texts) return invalid("Cloud snapshot exceeds 12 MiB");
  const std::string text = joinCloudTexts(*texts);
  // The limit applies to the joined text, with its keys, brackets and commas, not to the sum of
  // the entities.
  if (text.size() > kCloudSnapshotBytes) return invalid("Cloud snapshot exceeds 12 MiB");
  if (secretContent(text)) return invalid("Remove private key material from project text before synchronizing");
  return std::nullopt;
}

std::optional<CloudSnapshot> decodeCloudBase(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  CloudSnapshot out;
  auto list = [&](const char* key, bool& present) -> const Json* {
    auto it = doc->find(key);
    // A missing or null list is no error: {"connections":[],"projects":null} gives hasConnections
    // true and hasProjects false. validateCloudSnapshot is what insists on both.
    present = it != doc->end() && !it->is_null();
    return present ? &*it : nullptr;
  };
  if (const Json* conns = list("connections", out.hasConnections)) {
    if (!conns->is_array()) return std::nullopt;
    for (const auto& v : *conns) {
      Connection c;
      // The decoder returns an error, so true means failure. One bad entry rejects the whole text,
      // as a base with entries left out would read as deletions.
      if (!v.is_object() || decodeConnectionValue(v, c)) return std::nullopt;
      out.connections.push_back(std::move(c));
    }
  }
  if (const Json* projects = list("projects", out.hasProjects)) {
    if (!projects->is_array()) return std::nullopt;
    for (const auto& v : *projects) {
      Project p;
      if (!v.is_object() || decodeProjectValue(v, p)) return std::nullopt;
      out.projects.push_back(std::move(p));
    }
  }
  // Entries keep the order of the text and are neither normalised nor validated here.
  return out;
}

}  // namespace kv
