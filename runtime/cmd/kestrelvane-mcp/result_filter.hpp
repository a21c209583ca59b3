// Nothing the runtime answers reaches the agent unfiltered: each result is rebuilt from the rule
// its tool names (an allow-list or a shape), texts redacted, and refused as a whole when it does
// not fit. The reasons stay internal.
#pragma once

#include "cmd/kestrelvane-mcp/shape.hpp"
#include "cmd/kestrelvane-mcp/value.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kv::mcp {

// The allow-list of a core result object: its members in byte order of their names, each with its
// kind ('s' text, 'n' integer, 'b' boolean), the required ones in the order they are checked, and
// the values `status` may take (any, when there are none).
struct AllowList {
  struct Member {
    std::string name;
    char kind;
    std::string key;  // the name as it is written, with its colon
  };
  std::vector<Member> members;
  std::vector<size_t> required;
  std::set<std::string, std::less<>> statuses;

  AllowList(const std::map<std::string, char>& kinds, const std::vector<std::string>& requiredNames,
            std::set<std::string, std::less<>> statusValues = {});
  // The index of the member of exactly this name, or npos.
  size_t find(std::string_view name) const;
};

// How the results of one tool are filtered.
struct ResultRule {
  enum class Form {
    Unstated,
    Object,   // one object, by `allowed`
    List,     // a list of objects, each by `allowed`
    Shaped,   // cleaned against `shape`
    Presets,  // a list of presets, each sanitised and then cleaned against `shape`
    Preset,   // one preset, sanitised and then cleaned against `shape`
  };
  Form form = Form::Unstated;
  std::shared_ptr<const AllowList> allowed;
  ShapePtr shape;
};

// The value to publish for a raw result JSON, or why it was refused. The results of the rules with
// an allow-list come as raw values, encoded already.
Result<Value> safeResult(const ResultRule& rule, std::string_view rawResult);
// For a rule with an allow-list, safeResult of the value where `r` stands, `depth` the containers
// open around it, read up to its end and no further (a refusal may stop the reader anywhere inside
// it); the text must have been checked as UTF-8. Nullopt for the other rules, with nothing read.
std::optional<Result<Value>> safeCoreResult(const ResultRule& rule, ValueReader& r, int depth);

}  // namespace kv::mcp
