/*
 * Builds the tool catalogue and writes its published form. tools() holds the core tools as table
 * rows, turns each into a ToolDefinition and appends the project tools. coreSchema derives the
 * input schema from the same field map the definition keeps, so the published limits and the kept
 * ones cannot differ. A definition holds pointers to its runtime method and guidance tables, not
 * copies, so those objects must outlive the catalogue.
 */
#include "cmd/kestrelvane-mcp/tools.hpp"

#include "cmd/kestrelvane-mcp/result_rules.hpp"

#include "base/json.hpp"

namespace kv::mcp {
namespace {

// The fixed order of `required` in a core tool's schema.
constexpr const char* kRequiredOrder[] = {"sessionId", "operationId", "command", "path", "cursor", "timeoutSeconds"};

// Properties come in the name order of the map, while `required` follows kRequiredOrder. A new
// required argument must be added to that list as well, or the schema will not name it as
// required.
Value coreSchema(const std::map<std::string, Field>& fields) {
  Value props = Value::object();
  for (const auto& [name, f] : fields) {
    Value p = Value::object();
    if (f.kind == Field::Kind::String) {
      p.set("type", Value::string("string"));
      p.set("minLength", Value::number("1"));
      p.set("maxLength", Value::number(std::to_string(f.max)));
    } else {
      p.set("type", Value::string("integer"));
      // The lower bound hangs on the argument's name: timeoutSeconds starts at 1, any other
      // integer, such as cursor, at 0.
      p.set("minimum", Value::number(name == "timeoutSeconds" ? "1" : "0"));
      p.set("maximum", Value::number(std::to_string(f.max)));
    }
    props.set(name, std::move(p));
  }
  Value s = Value::object();
  s.set("type", Value::string("object"));
  s.set("properties", std::move(props));
  s.set("additionalProperties", Value::boolean(false));
  Value required = Value::array();
  // For sessions_read this gives only sessionId, since cursor is optional. A tool without required
  // arguments, such as connections_list, gets no `required` member at all.
  for (const char* name : kRequiredOrder)
    if (auto it = fields.find(name); it != fields.end() && it->second.required) required.items.push_back(Value::string(name));
  if (!required.items.empty()) s.set("required", std::move(required));
  return s;
}

// A core tool's row: its arguments by a field map, its annotations as they are published.
struct CoreTool {
  // The rows in tools() are filled by position, so moving or inserting a member here means
  // changing each row.
  const char* name;
  const char* title;
  const char* description;
  const MethodInfo& method;
  std::map<std::string, Field> fields;
  Annotations annotations;
  std::chrono::seconds deadline;
  Mutating mutating;
  ResultRule result;
  GuidanceList guidance;
};

// 2^53 - 1: up to here a double holds every integer exactly, so a client that reads JSON numbers
// as doubles returns the cursor unchanged.
constexpr int64_t kMaxCursor = 9007199254740991;

Value boolean(bool b) { return Value::boolean(b); }

}  // namespace

std::vector<ToolDefinition> tools() {
  const Field session{Field::Kind::String, true, 256};
  const Field operation{Field::Kind::String, true, 256};
  const GuidanceTables& g = guidanceTables();
  // Hints not named here stay false, so these tools are published as not destructive.
  const Annotations reads{.readOnly = true, .idempotent = true, .openWorld = true};
  // The row order is the published order. Only files_read has the longer remote deadline;
  // commands_run hands back an operation to poll, so its call does not wait for the command to
  // finish. It is also the only row marked Mutating::Yes, because its command may already have
  // started when the reply is lost.
  const CoreTool table[] = {
      {"connections_list", "List configured connections",
       "List connection metadata. Authentication settings and private key paths are omitted. This does not open a "
       "connection.",
       method::kConnectionList, {},
       reads, kLocalCallDeadline, Mutating::No, connectionsListResult(), {}},
      {"sessions_list", "List open SSH sessions",
       "List sessions already opened by the human, including command policy and explicit readAllowed permission.",
       method::kSessionList, {},
       reads, kLocalCallDeadline, Mutating::No, sessionsListResult(), {}},
      {"sessions_read", "Read session output",
       "Read the bounded session timeline from a byte cursor. Requires explicit read permission in Kestrelvane and "
       "policy other than denied; no permission is changed by this tool.",
       method::kSessionRead, {{"sessionId", session}, {"cursor", {Field::Kind::Integer, false, kMaxCursor}}},
       reads, kLocalCallDeadline, Mutating::No, sessionsReadResult(), {&g.negativeCursor}},
      {"commands_run", "Request a remote command",
       "Run in a separate SSH exec channel, not the interactive shell state. ask returns a pending operation for "
       "human approval; auto starts it; denied rejects it. Output is visible in the same session timeline. Poll "
       "operations_get for completion; never treat pending as executed.",
       method::kOperationRun,
       {{"sessionId", session},
        {"command", {Field::Kind::String, true, 16384}},
        {"timeoutSeconds", {Field::Kind::Integer, false, 600}}},
       {.destructive = true, .openWorld = true},
       kLocalCallDeadline, Mutating::Yes, operationResult(), {&g.operationTimeout}},
      {"operations_get", "Read an operation",
       "Get the status and bounded output of an operation created by this MCP process. outputTruncated means older "
       "output was dropped. Poll pending or running operations without resubmitting the command.",
       method::kOperationGet, {{"operationId", operation}},
       reads, kLocalCallDeadline, Mutating::No, operationResult(), {}},
      {"operations_interrupt", "Interrupt an operation",
       "Cancel an operation created by this MCP process. Closes only its exec channel and leaves the interactive "
       "session alive.",
       method::kOperationInterrupt, {{"operationId", operation}},
       {.destructive = true, .idempotent = true, .openWorld = true},
       kLocalCallDeadline, Mutating::No, operationResult(), {}},
      {"files_read", "Read a remote text file",
       "Read a UTF-8 text file through the open session's SFTP connection, up to 1 MiB. Requires explicit read "
       "permission and policy other than denied. Does not access files on this computer or modify remote files.",
       method::kFilesRead, {{"sessionId", session}, {"path", {Field::Kind::String, true, 4096}}},
       reads, kRemoteCallDeadline, Mutating::No, filesReadResult(), {}},
  };
  std::vector<ToolDefinition> list;
  for (const auto& t : table) {
    ToolDefinition d;
    d.name = t.name;
    d.title = t.title;
    d.description = t.description;
    d.inputSchema = coreSchema(t.fields);
    d.annotations = t.annotations;
    // method is a reference, so this is the address of the MethodInfo itself and not of the local
    // row, which is gone once the function returns. shape is left null, which marks a core tool.
    d.method = &t.method;
    d.deadline = t.deadline;
    d.mutating = t.mutating;
    d.result = t.result;
    d.guidance = t.guidance;
    d.fields = t.fields;
    list.push_back(std::move(d));
  }
  // The returned vector lives until the loop ends, so its definitions can be moved out instead of
  // copied.
  for (auto& d : projectTools()) list.push_back(std::move(d));
  return list;
}

// The views point at the keys of the guidance tables, not into the definitions, and hold as long
// as those tables do. A message in a table shared by several tools appears once.
std::set<std::string_view> guidedRuntimeMessages(const std::vector<ToolDefinition>& definitions) {
  std::set<std::string_view> out;
  for (const auto& d : definitions)
    for (const GuidanceTable* t : d.guidance)
      for (const auto& [message, guidance] : *t) out.insert(message);
  return out;
}

// Appends to out. The outer members are written by hand because encodeValue sorts keys and would
// put annotations before name. The hints do go through it and come out in byte order,
// destructiveHint first.
void encodeDefinition(std::string& out, const ToolDefinition& d) {
  Value annotations = Value::object();
  annotations.set("readOnlyHint", boolean(d.annotations.readOnly));
  annotations.set("destructiveHint", boolean(d.annotations.destructive));
  annotations.set("idempotentHint", boolean(d.annotations.idempotent));
  annotations.set("openWorldHint", boolean(d.annotations.openWorld));
  out += "{\"name\":";
  appendJSONString(out, d.name);
  out += ",\"title\":";
  appendJSONString(out, d.title);
  out += ",\"description\":";
  appendJSONString(out, d.description);
  out += ",\"inputSchema\":";
  encodeValue(out, d.inputSchema);
  out += ",\"annotations\":";
  encodeValue(out, annotations);
  out += "}";
}

}  // namespace kv::mcp
