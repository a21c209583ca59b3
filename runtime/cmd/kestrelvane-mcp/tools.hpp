// The catalogue: the 22 tools in published order, each mapped onto one runtime method the runtime
// admits for the actor "mcp". Each row states all that a call of the tool depends on: nothing is
// looked up by the tool or its method elsewhere. Built once at start; nothing in it depends on the
// runtime.
#pragma once

#include "cmd/kestrelvane-mcp/result_filter.hpp"
#include "cmd/kestrelvane-mcp/runtime_errors.hpp"
#include "cmd/kestrelvane-mcp/shape.hpp"
#include "cmd/kestrelvane-mcp/value.hpp"

#include "base/methods.hpp"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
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

// Whether a call's change may already have been made when its reply is lost: the agent is then
// told to reread before retrying.
enum class Mutating { Unstated, No, Yes };

// One tool: what is published, then what stays internal. No column has a default that a row may
// leave out: the catalogue's test refuses a row without its deadline, its mark or its result rule.
struct ToolDefinition {
  std::string name, title, description;
  Value inputSchema;
  Annotations annotations;
  const MethodInfo* method = nullptr;  // the runtime method, a row of the table
  // The whole call: dialling, sending and reading the reply.
  std::chrono::seconds deadline{0};
  Mutating mutating = Mutating::Unstated;
  ResultRule result;
  // The tables of runtime messages that may reach the agent, in order (empty: none does).
  GuidanceList guidance;
  std::map<std::string, Field> fields;  // core tools
  ShapePtr shape;                       // project tools; null for core tools
};

// A call answered from the runtime's own state, and one that goes out over SSH and waits on it.
inline constexpr std::chrono::seconds kLocalCallDeadline{15};
inline constexpr std::chrono::seconds kRemoteCallDeadline{50};

// The 7 core tools followed by projectTools().
std::vector<ToolDefinition> tools();
// The 15 project tools.
std::vector<ToolDefinition> projectTools();

// The published form of one definition: name, title, description, inputSchema, annotations.
void encodeDefinition(std::string& out, const ToolDefinition& d);

// The params object to send for the tool's arguments (raw JSON text; empty means {}), or the
// refusal's message.
Result<Value> validateArguments(std::string_view raw, const ToolDefinition& d);

// Every runtime message that may pass for some tool, each once (for the tests that hold them to
// what the runtime answers).
std::set<std::string_view> guidedRuntimeMessages(const std::vector<ToolDefinition>& definitions);

}  // namespace kv::mcp
