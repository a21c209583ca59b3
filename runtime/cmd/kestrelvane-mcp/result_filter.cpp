#include "cmd/kestrelvane-mcp/result_filter.hpp"

#include "base/json.hpp"
#include "base/private_keys.hpp"

namespace kv::mcp {

AllowList::AllowList(const std::map<std::string, char>& kinds, const std::vector<std::string>& requiredNames,
                     std::set<std::string, std::less<>> statusValues)
    : statuses(std::move(statusValues)) {
  for (const auto& [name, kind] : kinds) {
    std::string key;
    appendJSONString(key, name);
    key.push_back(':');
    members.push_back({name, kind, std::move(key)});
  }
  for (const auto& name : requiredNames) required.push_back(find(name));
}

// Runs for every member of every entry: the first byte is compared before the rest.
size_t AllowList::find(std::string_view name) const {
  for (size_t k = 0; k < members.size(); ++k) {
    const std::string& m = members[k].name;
    if (m.size() == name.size() && !name.empty() && m[0] == name[0] && m == name) return k;
  }
  return std::string_view::npos;
}

namespace {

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
Err filterObject(const AllowList& list, ValueReader& r, int depth, std::string& out) {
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
    const AllowList::Member& m = list.members[k];
    if (absent(kept[k])) return Error::plain("missing required result field");
    if (m.kind == 's' && kept[k] == "\"\"" && m.name != "data" && m.name != "content")
      return Error::plain("empty required result field");
  }
  if (!list.statuses.empty()) {
    auto status = parseValue(kept[list.find("status")]);
    if (!status || !status->isString() || !list.statuses.count(status->text))
      return Error::plain("unknown operation status");
  }
  out.push_back('{');
  bool first = true;
  for (size_t k = 0; k < list.members.size(); ++k) {
    const std::string_view v = kept[k];
    if (absent(v)) continue;
    const AllowList::Member& m = list.members[k];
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

// A result by an allow-list, filtered while it is read (the lists' entries are never built) and
// written as it is published: the value where `r` stands, `depth` the containers open around it.
Result<Value> filterCore(const ResultRule& rule, ValueReader& r, int depth) {
  const AllowList& list = *rule.allowed;
  std::string out;
  out.reserve(r.left());  // the kept members of a result are most of it
  if (rule.form != ResultRule::Form::List) {
    if (auto err = filterObject(list, r, depth + 1, out)) return *err;
  } else {
    if (r.peek() != '[') return Error::plain("expected list");
    r.consume('[');
    out.push_back('[');
    if (!r.consume(']')) {
      do {
        if (out.size() > 1) out.push_back(',');
        if (auto err = filterObject(list, r, depth + 2, out)) return *err;
      } while (r.consume(','));
      if (!r.consume(']')) return Error::plain("invalid JSON");
    }
    out.push_back(']');
  }
  return Value::raw(std::move(out));
}

Result<Value> sanitizePreset(const Value& p, const Shape& form) {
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
  return form.clean(copy, false);
}

Result<Value> sanitizePresetResult(const ResultRule& rule, const Value& v) {
  if (rule.form == ResultRule::Form::Preset) return sanitizePreset(v, *rule.shape);
  if (!v.isArray() || v.items.size() > 200) return Error::plain("expected bounded preset list");
  Value out = Value::array();
  for (const auto& p : v.items) {
    auto s = sanitizePreset(p, *rule.shape);
    if (!s) return s;
    out.items.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

Result<Value> safeResult(const ResultRule& rule, std::string_view rawResult) {
  if (rule.allowed) {
    if (!isValidUTF8(rawResult)) return Error::plain("invalid JSON");
    ValueReader r(rawResult);
    auto out = filterCore(rule, r, 0);
    if (out && !r.atEnd()) return Error::plain("invalid JSON");
    return out;
  }
  auto v = parseValue(rawResult);
  if (!v) return v.error();
  switch (rule.form) {
    case ResultRule::Form::Presets:
    case ResultRule::Form::Preset: return sanitizePresetResult(rule, *v);
    case ResultRule::Form::Shaped: return rule.shape->clean(*v, false);
    default: return Error::plain("unsupported runtime method");
  }
}

std::optional<Result<Value>> safeCoreResult(const ResultRule& rule, ValueReader& r, int depth) {
  if (!rule.allowed) return std::nullopt;
  return filterCore(rule, r, depth);
}

}  // namespace kv::mcp
