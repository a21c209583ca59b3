// The catalogue: the 22 tools in published order, each mapped onto one runtime method the runtime
// admits for the actor "mcp". Built once at start; nothing in it depends on the runtime.
#pragma once

#include "cmd/kestrelvane-mcp/shape.hpp"
#include "cmd/kestrelvane-mcp/value.hpp"

#include "base/methods.hpp"

#include <map>
#include <string>
#include <vector>

namespace kv::mcp {

// One argument of a core tool.
struct Field {
  enum class Kind { String, Integer };
  Kind kind = Kind::String;
  bool required = false;
  int64_t max = 0;  // the longest string in bytes, or the largest integer
};

struct Annotations {
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
  bool openWorld = false;
};

struct ToolDefinition {
  std::string name, title, description;
  Value inputSchema;
  Annotations annotations;
  const MethodInfo* method = nullptr;   // internal: the runtime method, a row of the table
  std::map<std::string, Field> fields;  // core tools
  ShapePtr shape;                       // project tools; null for core tools
};

// The 7 core tools followed by projectTools().
std::vector<ToolDefinition> tools();
// The 15 project tools.
std::vector<ToolDefinition> projectTools();

// The published form of one definition: name, title, description, inputSchema, annotations.
void encodeDefinition(std::string& out, const ToolDefinition& d);

// The params object to send for the tool's arguments (raw JSON text; empty means {}), or the
// refusal's message.
Result<Value> validateArguments(std::string_view raw, const ToolDefinition& d);

}  // namespace kv::mcp
