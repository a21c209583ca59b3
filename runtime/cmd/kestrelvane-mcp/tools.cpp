#include "cmd/kestrelvane-mcp/tools.hpp"

#include "base/json.hpp"

namespace kv::mcp {
namespace {

// The fixed order of `required` in a core tool's schema.
constexpr const char* kRequiredOrder[] = {"sessionId", "operationId", "command", "path", "cursor", "timeoutSeconds"};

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
  for (const char* name : kRequiredOrder)
    if (auto it = fields.find(name); it != fields.end() && it->second.required) required.items.push_back(Value::string(name));
  if (!required.items.empty()) s.set("required", std::move(required));
  return s;
}

ToolDefinition core(std::string name, std::string title, const MethodInfo& m, std::map<std::string, Field> fields,
                    std::string description) {
  ToolDefinition d;
  d.name = std::move(name);
  d.title = std::move(title);
  d.description = std::move(description);
  d.inputSchema = coreSchema(fields);
  d.fields = std::move(fields);
  const bool runs = &m == &method::kOperationRun;
  const bool writes = runs || &m == &method::kOperationInterrupt;
  d.annotations = {!writes, writes, !runs, true};
  d.method = &m;
  return d;
}

constexpr int64_t kMaxCursor = 9007199254740991;

Value boolean(bool b) { return Value::boolean(b); }

}  // namespace

std::vector<ToolDefinition> tools() {
  const Field session{Field::Kind::String, true, 256};
  const Field operation{Field::Kind::String, true, 256};
  std::vector<ToolDefinition> list;
  list.push_back(core("connections_list", "List configured connections", method::kConnectionList, {},
                      "List connection metadata. Authentication settings and private key paths are omitted. This does "
                      "not open a connection."));
  list.push_back(core("sessions_list", "List open SSH sessions", method::kSessionList, {},
                      "List sessions already opened by the human, including command policy and explicit readAllowed "
                      "permission."));
  list.push_back(core("sessions_read", "Read session output", method::kSessionRead,
                      {{"sessionId", session}, {"cursor", {Field::Kind::Integer, false, kMaxCursor}}},
                      "Read the bounded session timeline from a byte cursor. Requires explicit read permission in "
                      "Kestrelvane and policy other than denied; no permission is changed by this tool."));
  list.push_back(core("commands_run", "Request a remote command", method::kOperationRun,
                      {{"sessionId", session},
                       {"command", {Field::Kind::String, true, 16384}},
                       {"timeoutSeconds", {Field::Kind::Integer, false, 600}}},
                      "Run in a separate SSH exec channel, not the interactive shell state. ask returns a pending "
                      "operation for human approval; auto starts it; denied rejects it. Output is visible in the same "
                      "session timeline. Poll operations_get for completion; never treat pending as executed."));
  list.push_back(core("operations_get", "Read an operation", method::kOperationGet, {{"operationId", operation}},
                      "Get the status and bounded output of an operation created by this MCP process. outputTruncated "
                      "means older output was dropped. Poll pending or running operations without resubmitting the "
                      "command."));
  list.push_back(core("operations_interrupt", "Interrupt an operation", method::kOperationInterrupt,
                      {{"operationId", operation}},
                      "Cancel an operation created by this MCP process. Closes only its exec channel and leaves the "
                      "interactive session alive."));
  list.push_back(core("files_read", "Read a remote text file", method::kFilesRead,
                      {{"sessionId", session}, {"path", {Field::Kind::String, true, 4096}}},
                      "Read a UTF-8 text file through the open session's SFTP connection, up to 1 MiB. Requires "
                      "explicit read permission and policy other than denied. Does not access files on this computer "
                      "or modify remote files."));
  for (auto& d : projectTools()) list.push_back(std::move(d));
  return list;
}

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
