// Every field of a saved project, taken from the records' own field lists, survives an agent's
// read, change and save: the agent's argument shape carries it, or the save keeps it from the
// stored record. A field added to a record without either fails here, before an agent's save can
// erase it.
#include "cmd/kestrelvane-mcp/shapes.hpp"
#include "src/project_saves.hpp"
#include "src/record_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

using kv::Json;

namespace {

// A value of every field, none of them empty, so that each field has its key in the JSON.
template <class T>
void fill(T& v) {
  if constexpr (std::is_same_v<T, std::string>) v = "kept";
  else if constexpr (std::is_same_v<T, bool>) v = true;
  else if constexpr (std::is_arithmetic_v<T>) v = 3;
  else if constexpr (kv::kIsOptional<T>) fill(v.emplace());
  else if constexpr (kv::kIsVector<T>) fill(v.emplace_back());
  else kv::forEachField<T>([&](const auto& f) { fill(v.*(f.member)); });
}

// The element or value a field holds: a record, or a list or optional of one.
template <class T>
struct Inner {
  using type = T;
};
template <class T>
struct Inner<std::optional<T>> : Inner<T> {};
template <class T>
struct Inner<std::vector<T>> : Inner<T> {};

// "key" then "key.inner" for each field below, lists without an index; every record reachable
// from a project.
template <class R>
void fieldPaths(const std::string& prefix, std::vector<std::string>& out) {
  kv::forEachField<R>([&](const auto& f) {
    using Value = typename std::decay_t<decltype(f)>::Value;
    const std::string path = prefix + f.key;
    out.push_back(path);
    using Element = typename Inner<Value>::type;
    if constexpr (kv::Record<Element>) fieldPaths<Element>(path + ".", out);
  });
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t dot = path.find('.', from);
    parts.push_back(path.substr(from, dot - from));
    if (dot == std::string::npos) return parts;
    from = dot + 1;
  }
}

// The shape of the member at `parts`, through the items of arrays; null when the shape has none.
kv::mcp::ShapePtr shapeAt(kv::mcp::ShapePtr shape, const std::vector<std::string>& parts) {
  for (const auto& key : parts) {
    while (shape && shape->kind == kv::mcp::Shape::Kind::Array) shape = shape->items;
    if (!shape || shape->kind != kv::mcp::Shape::Kind::Object) return nullptr;
    auto it = shape->fields.find(key);
    if (it == shape->fields.end()) return nullptr;
    shape = it->second;
  }
  return shape;
}

// What an agent can send back of a value it read: the members its shape knows, recursively.
Json asTheAgentSendsIt(const Json& v, const kv::mcp::ShapePtr& shape) {
  if (!shape) return Json();
  if (v.is_array() && shape->kind == kv::mcp::Shape::Kind::Array) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(asTheAgentSendsIt(item, shape->items));
    return out;
  }
  if (v.is_object() && shape->kind == kv::mcp::Shape::Kind::Object) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto member = shape->fields.find(it.key()); member != shape->fields.end())
        out[it.key()] = asTheAgentSendsIt(it.value(), member->second);
    return out;
  }
  return v;
}

// Every value at `parts` of a record's JSON, through its arrays, in order.
void valuesAt(const Json& v, const std::vector<std::string>& parts, size_t at, std::vector<Json>& out) {
  if (v.is_array()) {
    for (const auto& item : v) valuesAt(item, parts, at, out);
    return;
  }
  if (at == parts.size()) {
    out.push_back(v);
    return;
  }
  if (!v.is_object() || !v.contains(parts[at])) {
    out.push_back(Json());  // absent
    return;
  }
  valuesAt(v[parts[at]], parts, at + 1, out);
}

}  // namespace

TEST(ProjectAgentFields, EveryFieldIsInTheAgentsShapeOrKeptByItsSave) {
  kv::Project stored;
  fill(stored);
  const Json storedJson = kv::recordJson(stored);
  const kv::mcp::ShapePtr shape = kv::mcp::projectShape(false);

  kv::Project sent;
  ASSERT_FALSE(kv::decodeRecordValue(asTheAgentSendsIt(storedJson, shape), sent));
  const Json saved = kv::recordJson(kv::keepStoredFields({}, stored, std::move(sent), kv::Actor::Mcp));

  std::vector<std::string> paths;
  fieldPaths<kv::Project>("", paths);
  for (const auto& path : paths) {
    const auto parts = split(path);
    std::vector<Json> before, after;
    valuesAt(storedJson, parts, 0, before);
    valuesAt(saved, parts, 0, after);
    ASSERT_FALSE(before.empty()) << path;
    EXPECT_FALSE(before.front().is_null()) << path << ": the stored sample leaves it empty";
    const bool inShape = shapeAt(shape, parts) != nullptr;
    EXPECT_TRUE(inShape || before == after)
        << path << " is neither in the agent's shape (project_shapes.cpp) nor kept from the stored record by an "
        << "agent's save (keepStoredFields): one agent save erases it";
  }
}
