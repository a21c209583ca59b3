// Tool arguments: checked before anything is sent, refused at the first fault, never repaired.
#include "cmd/kestrelvane-mcp/tools.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

#include <set>
#include <string_view>

namespace kv::mcp {
namespace {

Err checkField(const std::string& name, const Field& f, const Value& v) {
  if (f.kind == Field::Kind::String) {
    if (!v.isString() || trimSpace(v.text).empty() || static_cast<int64_t>(v.text.size()) > f.max ||
        v.text.find('\0') != std::string::npos || !isValidUTF8(v.text))
      return Error::plain(name + " must be a non-empty string within its published limit");
    return std::nullopt;
  }
  if (!v.isNumber()) return Error::plain(name + " must be an integer");
  auto n = literalInt64(v.text);
  int64_t least = name == "timeoutSeconds" ? 1 : 0;
  if (!n || *n < least || *n > f.max) return Error::plain(name + " is outside its supported integer range");
  return std::nullopt;
}

}  // namespace

Result<Value> validateArguments(std::string_view raw, const ToolDefinition& d) {
  Value args = Value::object();
  if (!raw.empty()) {
    auto parsed = parseValue(raw, LoneSurrogates::Keep);  // a lone surrogate is refused below
    if (!parsed || !parsed->isObject()) return Error::plain("arguments must be an object");
    args = std::move(*parsed);
  }
  if (d.shape) return d.shape->clean(args, true);
  // A member the schema does not name, or one named twice: the agent's text must mean one thing.
  std::set<std::string_view> seen;
  for (const auto& m : args.members)
    if (!d.fields.count(m.first) || !seen.insert(m.first).second)
      return Error::plain("unsupported argument; use only the published tool schema");
  for (const auto& [name, f] : d.fields) {
    const Value* v = args.find(name);
    if (v) {
      if (auto err = checkField(name, f, *v)) return *err;
    } else if (f.required) {
      return Error::plain(name + " is required");
    }
  }
  return args;
}

}  // namespace kv::mcp
