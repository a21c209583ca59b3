// Data shapes: a small tree describing one JSON value (kind, members or items, limits). A shape
// publishes the JSON Schema of a tool's arguments, checks and copies an agent's arguments
// (strict: refused at the first fault, with the path of object members in the message) and
// checks and copies a runtime result (lenient: unknown and null members dropped, texts redacted).
#pragma once

#include "cmd/kestrelvane-mcp/value.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::mcp {

struct Shape;
using ShapePtr = std::shared_ptr<const Shape>;

struct Shape {
  enum class Kind { String, Number, Integer, Boolean, Object, Array };

  Kind kind = Kind::String;
  std::map<std::string, ShapePtr> fields;  // objects
  ShapePtr items;                          // arrays
  std::vector<std::string> required;       // objects, in the order they are checked
  int64_t max = 0;                         // bytes, elements or the largest value
  int64_t minimum = 0;                     // numbers and integers
  ShapePtr additional;                     // objects: the shape of members not in `fields`
  std::vector<std::string> enumValues;     // strings
  std::string description;
  // A check of the whole cleaned value, in strict mode only.
  std::function<Err(const Value&)> validate;

  // The JSON Schema of the shape.
  Value schema() const;
  // The cleaned copy: cleanValue, then (strict) validate.
  Result<Value> clean(const Value& v, bool strict) const;
  Result<Value> cleanValue(const Value& v, bool strict) const;
};

// Builders for the common nodes.
ShapePtr stringShape(int64_t maxBytes, std::string description = "");
ShapePtr numberShape(int64_t max);
ShapePtr integerShape(int64_t max);
ShapePtr booleanShape();
ShapePtr arrayShape(ShapePtr items, int64_t maxItems, std::string description = "");
struct ObjectMember {
  std::string name;
  ShapePtr shape;
  bool required = false;
};
ShapePtr objectShape(const std::vector<ObjectMember>& members, ShapePtr additional = nullptr);

inline constexpr int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1
ShapePtr identifierShape();  // a string of at most 100 bytes
ShapePtr revisionShape();    // an integer from 0 to 2^53 - 1

}  // namespace kv::mcp
