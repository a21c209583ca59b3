#include "cmd/kestrelvane-mcp/result_filter.hpp"

#include "cmd/kestrelvane-mcp/shapes.hpp"

#include "base/json.hpp"
#include "base/private_keys.hpp"

#include <map>
#include <set>

namespace kv::mcp {
namespace {

// The allow-list of a core method: its members in byte order of their names, each with its kind
// ('s' text, 'n' integer, 'b' boolean), and the required ones in the order they are checked.
struct Allowed {
  std::string name;
  char kind;
  std::string key;  // the name as it is written, with its colon
};
struct AllowList {
  std::vector<Allowed> members;
  std::vector<size_t> required;

  AllowList() = default;
  AllowList(const std::map<std::string, char>& kinds, const std::vector<std::string>& names) {
    for (const auto& [name, kind] : kinds) {
      std::string key;
      appendJSONString(key, name);
      key.push_back(':');
      members.push_back({name, kind, std::move(key)});
    }
    for (const auto& name : names) required.push_back(find(name));
  }

  // Runs for every member of every entry: the first byte is compared before the rest.
  size_t find(std::string_view name) const {
    for (size_t k = 0; k < members.size(); ++k) {
      const std::string& m = members[k].name;
      if (m.size() == name.size() && !name.empty() && m[0] == name[0] && m == name) return k;
    }
    return std::string_view::npos;
  }
};

const AllowList* coreAllowList(const MethodInfo& m) {
  static const std::vector<std::pair<const MethodInfo*, AllowList>> lists = [] {
    std::vector<std::pair<const MethodInfo*, AllowList>> l;
    l.emplace_back(&method::kConnectionList,
                   AllowList{{{"id", 's'}, {"name", 's'}, {"host", 's'}, {"port", 'n'}, {"user", 's'}, {"group", 's'}},
                             {"id", "name", "host", "port", "user"}});
    l.emplace_back(&method::kSessionList, AllowList{{{"id", 's'},
                                                     {"connectionId", 's'},
                                                     {"name", 's'},
                                                     {"status", 's'},
                                                     {"control", 's'},
                                                     {"policy", 's'},
                                                     {"createdAt", 's'},
                                                     {"readAllowed", 'b'}},
                                                    {"id", "status", "control", "policy", "readAllowed"}});
    l.emplace_back(&method::kSessionRead, AllowList{{{"data", 's'},
                                                     {"cursor", 'n'},
                                                     {"status", 's'},
                                                     {"control", 's'},
                                                     {"policy", 's'},
                                                     {"readAllowed", 'b'},
                                                     {"expired", 'b'},
                                                     {"cursorExpired", 'b'},
                                                     {"truncated", 'b'}},
                                                    {"data", "cursor", "status", "control", "policy", "readAllowed"}});
    l.emplace_back(&method::kFilesRead, AllowList{{{"path", 's'}, {"content", 's'}, {"revision", 's'}},
                                                  {"path", "content", "revision"}});
    AllowList op = {{{"id", 's'},
                     {"sessionId", 's'},
                     {"status", 's'},
                     {"command", 's'},
                     {"output", 's'},
                     {"outputTruncated", 'b'},
                     {"exitCode", 'n'},
                     {"createdAt", 's'},
                     {"updatedAt", 's'},
                     {"error", 's'}},
                    {"id", "status"}};
    l.emplace_back(&method::kOperationRun, op);
    l.emplace_back(&method::kOperationGet, op);
    l.emplace_back(&method::kOperationInterrupt, op);
    return l;
  }();
  for (const auto& [row, list] : lists)
    if (row == &m) return &list;
  return nullptr;
}

bool operationMethod(const MethodInfo& m) {
  return &m == &method::kOperationRun || &m == &method::kOperationGet || &m == &method::kOperationInterrupt;
}

// A list result: its entries are filtered one by one.
bool listMethod(const MethodInfo& m) { return &m == &method::kConnectionList || &m == &method::kSessionList; }

// A kept member's text: absent (never given) and null count alike.
bool absent(std::string_view raw) { return raw.empty() || raw == "null"; }

// A string member (its JSON text) as it is published: decoded, redacted and written with the
// encoder's escaping. Without an escape in it the text is the inside of the quotes, read in place.
void appendText(std::string& out, std::string_view raw) {
  std::string_view inside = raw.substr(1, raw.size() - 2);
  if (inside.find('\\') == std::string_view::npos && !mayHoldPrivateKey(inside)) {
    appendJSONString(out, inside);
    return;
  }
  std::string text;
  ValueReader(raw).text(text);  // the reader checked the member already
  appendJSONString(out, redactPrivateKeys(std::move(text)));
}

// One result object of a core method, read where it stands: of each allowed name the text of the
// last member with exactly that name, every other member checked as JSON and dropped unbuilt;
// the kept members are written to `out` as the encoder writes an object. `depth` is the nesting
// of the object. A refusal is final: the whole result is refused.
Err filterObject(const MethodInfo& method, const AllowList& list, ValueReader& r, int depth, std::string& out) {
  if (r.peek() != '{') return Error::plain("expected object");
  r.consume('{');
  std::vector<std::string_view> kept(list.members.size());  // by the allow-list's order
  if (!r.consume('}')) {
    std::string decoded;
    do {
      std::string_view key, raw;
      if (!r.keyView(key, decoded) || !r.consume(':') || !r.rawValue(raw, depth)) return Error::plain("invalid JSON");
      if (size_t k = list.find(key); k != std::string_view::npos) kept[k] = raw;
    } while (r.consume(','));
    if (!r.consume('}')) return Error::plain("invalid JSON");
  }
  for (size_t k : list.required) {
    const Allowed& m = list.members[k];
    if (absent(kept[k])) return Error::plain("missing required result field");
    if (m.kind == 's' && kept[k] == "\"\"" && m.name != "data" && m.name != "content")
      return Error::plain("empty required result field");
  }
  if (operationMethod(method)) {
    static const std::set<std::string, std::less<>> states = {"pending", "running", "completed", "failed", "cancelled"};
    auto status = parseValue(kept[list.find("status")]);
    if (!status || !status->isString() || !states.count(status->text)) return Error::plain("unknown operation status");
  }
  out.push_back('{');
  bool first = true;
  for (size_t k = 0; k < list.members.size(); ++k) {
    const std::string_view v = kept[k];
    if (absent(v)) continue;
    const Allowed& m = list.members[k];
    if (!first) out.push_back(',');
    first = false;
    out += m.key;
    switch (m.kind) {
      case 'b':
        if (v != "true" && v != "false") return Error::plain("expected boolean");
        out += v;
        break;
      case 'n': {
        if (v[0] != '-' && (v[0] < '0' || v[0] > '9')) return Error::plain("expected number");
        auto n = literalInt64(v);
        if (!n) return Error::plain("invalid result integer");
        if (m.name == "cursor" && (*n < 0 || *n > kMaxRevision)) return Error::plain("invalid result integer");
        if (m.name == "port" && (*n < 1 || *n > 65535)) return Error::plain("invalid result integer");
        out += v;
        break;
      }
      default:
        if (v[0] != '"') return Error::plain("expected string");
        appendText(out, v);
    }
  }
  out.push_back('}');
  return std::nullopt;
}

// A core method's result, filtered while it is read (the lists' entries are never built) and
// written as it is published: the value where `r` stands, `depth` the containers open around it.
Result<Value> filterCore(const MethodInfo& method, const AllowList& list, ValueReader& r, int depth) {
  std::string out;
  out.reserve(r.left());  // the kept members of a result are most of it
  if (!listMethod(method)) {
    if (auto err = filterObject(method, list, r, depth + 1, out)) return *err;
  } else {
    if (r.peek() != '[') return Error::plain("expected list");
    r.consume('[');
    out.push_back('[');
    if (!r.consume(']')) {
      do {
        if (out.size() > 1) out.push_back(',');
        if (auto err = filterObject(method, list, r, depth + 2, out)) return *err;
      } while (r.consume(','));
      if (!r.consume(']')) return Error::plain("invalid JSON");
    }
    out.push_back(']');
  }
  return Value::raw(std::move(out));
}

ShapePtr connectionEntry() {
  return objectShape({{"id", identifierShape(), true},
                      {"host", stringShape(4096), true},
                      {"port", integerShape(65535), true},
                      {"user", stringShape(4096), true},
                      {"name", stringShape(100)},
                      {"group", stringShape(4096)}});
}

ShapePtr sessionEntry() {
  return objectShape({{"id", identifierShape(), true},
                      {"status", stringShape(32), true},
                      {"policy", stringShape(32), true},
                      {"readAllowed", booleanShape(), true},
                      {"connectionId", identifierShape()},
                      {"name", stringShape(4096)},
                      {"control", stringShape(32)},
                      {"createdAt", stringShape(100)}});
}

ShapePtr pinEntry() {
  return objectShape({{"connectionId", identifierShape(), true},
                      {"path", stringShape(4096), true},
                      {"label", stringShape(200)},
                      {"isDir", booleanShape()}});
}

std::vector<ObjectMember> fileVersionMembers(bool withContent) {
  std::vector<ObjectMember> m = {{"id", identifierShape(), true}, {"path", stringShape(4096), true}};
  if (withContent) m.push_back({"content", stringShape(1048576), true});
  m.push_back({"revision", stringShape(256), true});
  m.push_back({"createdAt", stringShape(100), true});
  m.push_back({"size", integerShape(1048576), !withContent});
  return m;
}

Result<Value> sanitizePreset(const Value& p, bool prepared) {
  if (!p.isObject()) return Error::plain("expected preset object");
  const Value* params = p.find("parameters");
  if (!params || !params->isArray()) return Error::plain("expected parameter list");
  std::set<std::string> names;
  for (const auto& param : params->items) {
    const Value* secret = param.isObject() ? param.find("secret") : nullptr;
    if (!secret || !secret->isBool() || secret->flag) return Error::plain("secret preset parameters are not exposed");
    const Value* name = param.find("name");
    if (!name || !name->isString()) return Error::plain("invalid parameter name");
    names.insert(name->text);
  }
  Value copy = p;
  if (const Value* values = p.find("values"); values && values->isObject()) {
    Value kept = Value::object();
    for (const auto& m : values->members)
      if (names.count(m.first)) kept.members.push_back(m);
    copy.set("values", std::move(kept));
  }
  return presetShape(prepared)->clean(copy, false);
}

Result<Value> sanitizePresetResult(const MethodInfo& m, const Value& v) {
  if (&m == &method::kPresetPrepare) return sanitizePreset(v, true);
  if (!v.isArray() || v.items.size() > 200) return Error::plain("expected bounded preset list");
  Value out = Value::array();
  for (const auto& p : v.items) {
    auto s = sanitizePreset(p, false);
    if (!s) return s;
    out.items.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

ShapePtr extendedResultShape(const MethodInfo& m) {
  auto id = identifierShape();
  auto revision = revisionShape();
  if (&m == &method::kProjectList)
    return arrayShape(objectShape({{"id", id, true},
                                   {"name", stringShape(100), true},
                                   {"revision", revision, true},
                                   {"description", stringShape(32768)},
                                   {"updatedAt", stringShape(100)},
                                   {"nodeCount", integerShape(200)},
                                   {"edgeCount", integerShape(400)},
                                   {"groupCount", integerShape(50)},
                                   {"runbookCount", integerShape(50)}}),
                      50);
  if (&m == &method::kProjectUpsert || &m == &method::kProjectRestore) return projectShape(true);
  if (&m == &method::kProjectDelete) return objectShape({{"ok", booleanShape(), true}});
  if (&m == &method::kProjectContext)
    return objectShape({{"project", projectShape(true), true},
                        {"connections", arrayShape(connectionEntry(), 200), true},
                        {"sessions", arrayShape(sessionEntry(), 1000), true},
                        {"activity", arrayShape(activityShape(), 100), true},
                        {"pinnedFiles", arrayShape(pinEntry(), 2048)},
                        {"pinsStatus", stringShape(32)},
                        {"pinsOmittedConnections", arrayShape(id, 200)},
                        {"instructions", stringShape(4096)}});
  if (&m == &method::kProjectHistory)
    return arrayShape(objectShape({{"revision", revision, true},
                                   {"updatedAt", stringShape(100), true},
                                   {"actor", stringShape(20), true},
                                   {"action", stringShape(64), true}}),
                      21);
  if (&m == &method::kProjectActivity) return arrayShape(activityShape(), 100);
  if (&m == &method::kProjectActivityAppend) return activityShape();
  if (&m == &method::kProjectRunbookPrepare)
    return objectShape({{"projectId", id, true},
                        {"runbookId", id, true},
                        {"command", stringShape(16384), true},
                        {"connectionIds", arrayShape(id, 200), true}});
  if (&m == &method::kFilePinList) return arrayShape(pinEntry(), 200);
  if (&m == &method::kFileHistoryList) return arrayShape(objectShape(fileVersionMembers(false)), 100);
  if (&m == &method::kFileHistoryRead) return objectShape(fileVersionMembers(true));
  if (&m == &method::kHealthGet) {
    auto result = objectShape({{"id", id, true},
                               {"status", stringShape(32), true},
                               {"checkedAt", stringShape(100), true},
                               {"kind", stringShape(20)},
                               {"target", stringShape(2048)},
                               {"message", stringShape(4096)}});
    return objectShape({{"checks", arrayShape(result, 12), true}, {"checkedAt", stringShape(100), true}});
  }
  return nullptr;
}

Result<Value> safeResult(const MethodInfo& m, std::string_view rawResult) {
  if (const AllowList* list = coreAllowList(m)) {
    if (!isValidUTF8(rawResult)) return Error::plain("invalid JSON");
    ValueReader r(rawResult);
    auto out = filterCore(m, *list, r, 0);
    if (out && !r.atEnd()) return Error::plain("invalid JSON");
    return out;
  }
  auto v = parseValue(rawResult);
  if (!v) return v.error();
  if (&m == &method::kPresetList || &m == &method::kPresetPrepare) return sanitizePresetResult(m, *v);
  if (auto shape = extendedResultShape(m)) return shape->clean(*v, false);
  return Error::plain("unsupported runtime method");
}

bool coreMethod(const MethodInfo& method) { return coreAllowList(method) != nullptr; }

std::optional<Result<Value>> safeCoreResult(const MethodInfo& method, ValueReader& r, int depth) {
  const AllowList* list = coreAllowList(method);
  if (!list) return std::nullopt;
  return filterCore(method, *list, r, depth);
}

}  // namespace kv::mcp
