/*
 * Checks, copies and publishes JSON values by walking a tree of Shape nodes. schema and cleanValue
 * each switch over the same kinds, so a new kind or limit has to be added to both or the published
 * schema and the check drift apart. Arrays and objects call clean on their children, so in strict
 * mode a child's validate runs before its parent's. The builders at the end return nodes as
 * pointers to const, which lets one node stand in several trees.
 */
#include "cmd/kestrelvane-mcp/shape.hpp"

#include "base/json.hpp"
#include "base/private_keys.hpp"

#include <fmt/format.h>

#include <set>
#include <string_view>

namespace kv::mcp {
namespace {

const char* kindName(Shape::Kind k) {
  switch (k) {
    case Shape::Kind::String: return "string";
    case Shape::Kind::Number: return "number";
    case Shape::Kind::Integer: return "integer";
    case Shape::Kind::Boolean: return "boolean";
    case Shape::Kind::Object: return "object";
    case Shape::Kind::Array: return "array";
  }
  return "value";
}

// The text names the expected kind and leaves the offending value out; callers add the member
// names in front.
Error invalidKind(const Shape& s) {
  return Error::plain(fmt::format("invalid {} value in project tool data", kindName(s.kind)));
}

Value numberValue(int64_t n) { return Value::number(std::to_string(n)); }

// The members of an object, each name once with its last value, in byte order of the names.
std::map<std::string, const Value*> lastMembers(const Value& v) {
  std::map<std::string, const Value*> out;
  for (const auto& m : v.members) out[m.first] = &m.second;
  return out;
}

// The first member name of an object that a later member repeats (the object has one).
std::string repeatedMember(const Value& v) {
  std::set<std::string_view> seen;
  for (const auto& m : v.members)
    if (!seen.insert(m.first).second) return m.first;
  return {};
}

}  // namespace

Value Shape::schema() const {
  Value s = Value::object();
  s.set("type", Value::string(kindName(kind)));
  if (!enumValues.empty()) {
    Value e = Value::array();
    for (const auto& v : enumValues) e.items.push_back(Value::string(v));
    s.set("enum", std::move(e));
  }
  if (!description.empty()) s.set("description", Value::string(description));
  switch (kind) {
    case Kind::Number:
    case Kind::Integer:
      s.set("minimum", numberValue(minimum));
      s.set("maximum", numberValue(max));
      break;
    case Kind::String: s.set("maxLength", numberValue(max)); break;
    case Kind::Array:
      s.set("items", items->schema());
      s.set("maxItems", numberValue(max));
      break;
    case Kind::Object: {
      Value props = Value::object();
      for (const auto& [name, shape] : fields) props.set(name, shape->schema());
      s.set("properties", std::move(props));
      // Without an `additional` shape the schema closes the object, matching the strict refusal of
      // unknown members in cleanValue.
      s.set("additionalProperties", additional ? additional->schema() : Value::boolean(false));
      if (!required.empty()) {
        Value r = Value::array();
        for (const auto& name : required) r.items.push_back(Value::string(name));
        s.set("required", std::move(r));
      }
      break;
    }
    case Kind::Boolean: break;
  }
  return s;
}

// validate sees the cleaned copy, not the input, so it can rely on kinds, limits and required
// members having been checked already.
Result<Value> Shape::clean(const Value& v, bool strict) const {
  auto copy = cleanValue(v, strict);
  if (!copy) return copy;
  if (strict && validate)
    if (auto err = validate(*copy)) return *err;
  return copy;
}

Result<Value> Shape::cleanValue(const Value& v, bool strict) const {
  switch (kind) {
    case Kind::Number:
    case Kind::Integer: {
      if (!v.isNumber()) return invalidKind(*this);
      auto f = literalFloat64(v.text);
      if (!f || *f < static_cast<double>(minimum) || *f > static_cast<double>(max)) return invalidKind(*this);
      // The float check above lets 1.0 and 1e2 through; literalInt64 takes only an optional minus
      // and digits, so both are refused here. It also compares the limits exactly, without
      // rounding to a double.
      if (kind == Kind::Integer) {
        auto i = literalInt64(v.text);
        if (!i || *i < minimum || *i > max) return invalidKind(*this);
      }
      return Value::number(v.text);
    }
    case Kind::String: {
      if (!v.isString() || static_cast<int64_t>(v.text.size()) > max) return invalidKind(*this);
      // A lone surrogate escape that the reader kept decodes to three bytes that are not valid
      // UTF-8, so it is caught here.
      if (strict && (v.text.find('\0') != std::string::npos || !isValidUTF8(v.text))) return invalidKind(*this);
      if (!enumValues.empty()) {
        bool known = false;
        for (const auto& e : enumValues) known = known || e == v.text;
        if (!known) return Error::plain("must be one of: " + fmt::format("{}", fmt::join(enumValues, ", ")));
      }
      // Only runtime results are redacted; an agent's argument passes unchanged. The size limit
      // was applied to the text before redaction.
      return Value::string(strict ? v.text : redactPrivateKeys(v.text));
    }
    case Kind::Boolean:
      if (!v.isBool()) return invalidKind(*this);
      return Value::boolean(v.flag);
    case Kind::Array: {
      if (!v.isArray()) return invalidKind(*this);
      // The count is checked before the copy is reserved, so an oversized array costs no
      // allocation or element checks.
      if (static_cast<int64_t>(v.items.size()) > max)
        return Error::plain(fmt::format("array must contain at most {} items", max));
      Value out = Value::array();
      out.items.reserve(v.items.size());
      for (const auto& e : v.items) {
        auto c = items->clean(e, strict);
        if (!c) return c.error();
        out.items.push_back(std::move(*c));
      }
      return out;
    }
    case Kind::Object: {
      if (!v.isObject()) return invalidKind(*this);
      auto members = lastMembers(v);
      // The sizes differ only when a name repeats: {"a":1,"a":2} gives one entry for two members
      // and is refused as a. A lenient copy goes on with the last value, 2.
      if (strict && members.size() != v.members.size()) return Error::plain("unsupported field " + repeatedMember(v));
      // Required members come first, so a missing one is reported ahead of any unknown or faulty
      // member. An explicit null counts as missing in both modes.
      for (const auto& name : required) {
        auto it = members.find(name);
        if (it == members.end() || it->second->isNull()) return Error::plain(name + " is required");
      }
      Value out = Value::object();
      // The map yields names in byte order, so that order decides which fault is reported first.
      // The copy comes out sorted too, and encodeValue can write it without sorting.
      for (const auto& [name, member] : members) {
        ShapePtr shape;
        if (auto f = fields.find(name); f != fields.end()) shape = f->second;
        else shape = additional;
        if (!shape) {
          if (strict) return Error::plain("unsupported field " + name);
          continue;
        }
        if (strict && !isValidUTF8(name)) return invalidKind(*this);  // a lone surrogate in a name
        // A lenient copy leaves out an optional null. In strict mode the null goes on to the
        // member's shape and is refused there as the wrong kind.
        if (!strict && member->isNull()) continue;
        auto c = shape->clean(*member, strict);
        // Each object level puts its member name in front, so a fault in b inside a reads "a: b:
        // ...". Arrays add no index.
        if (!c) return Error::plain(name + ": " + c.error().text());
        out.members.emplace_back(name, std::move(*c));
      }
      return out;
    }
  }
  return invalidKind(*this);
}

ShapePtr stringShape(int64_t maxBytes, std::string description) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::String;
  s->max = maxBytes;
  s->description = std::move(description);
  return s;
}

// minimum keeps its default of 0, so negative values are refused; the same holds for integerShape.
ShapePtr numberShape(int64_t max) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Number;
  s->max = max;
  return s;
}

ShapePtr integerShape(int64_t max) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Integer;
  s->max = max;
  return s;
}

ShapePtr booleanShape() {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Boolean;
  return s;
}

ShapePtr arrayShape(ShapePtr items, int64_t maxItems, std::string description) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Array;
  s->items = std::move(items);
  s->max = maxItems;
  s->description = std::move(description);
  return s;
}

// `required` follows the order of the list, which is the order cleanValue checks it in. A name
// listed twice keeps its last shape.
ShapePtr objectShape(const std::vector<ObjectMember>& members, ShapePtr additional) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Object;
  for (const auto& m : members) {
    s->fields[m.name] = m.shape;
    if (m.required) s->required.push_back(m.name);
  }
  s->additional = std::move(additional);
  return s;
}

// The node is built on the first call and then shared by all callers; C++ makes that first
// initialisation thread-safe.
ShapePtr identifierShape() {
  static const ShapePtr s = stringShape(100);
  return s;
}

ShapePtr revisionShape() {
  static const ShapePtr s = integerShape(kMaxRevision);
  return s;
}

}  // namespace kv::mcp
