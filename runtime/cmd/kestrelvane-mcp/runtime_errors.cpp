#include "cmd/kestrelvane-mcp/runtime_errors.hpp"

#include "cmd/kestrelvane-mcp/shapes.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

#include <map>
#include <set>

namespace kv::mcp {
namespace {

struct Guidance {
  std::string code;
  std::string message;
};
using GuidanceTable = std::map<std::string, Guidance, std::less<>>;

GuidanceTable unchanged(const char* code, std::initializer_list<const char*> messages) {
  GuidanceTable t;
  for (const char* m : messages) t.emplace(m, Guidance{code, m});
  return t;
}

const GuidanceTable& healthCheckGuidance() {
  static const GuidanceTable t = {
      {"Unknown health check kind",
       {"INVALID_PARAMS", "Health check kind must be one of: service, docker, https, certificate."}},
      {"Health check IDs must be valid and unique", {"INVALID_PARAMS", kHealthCheckIDMessage}},
      {"Enter a systemd service or Docker container name", {"INVALID_PARAMS", kServiceTargetMessage}},
      {"Enter an HTTPS URL without credentials or a fragment", {"INVALID_PARAMS", kHTTPSTargetMessage}},
      {"Invalid HTTPS port", {"INVALID_PARAMS", kHTTPSPortMessage}},
      {"At most 12 health checks can be attached to a server",
       {"LIMIT_EXCEEDED", "At most 12 health checks can be attached to a server."}},
  };
  return t;
}

const GuidanceTable& projectValidationGuidance() {
  static const GuidanceTable t = unchanged(
      "INVALID_PARAMS",
      {"Project ID, name or description is invalid", "A project node has invalid or duplicate fields",
       "Node coordinates must be within 0\u20132400 by 0\u20131600", "Node coordinates must be within 0\u20139600 by 0\u20136400",
       "Each server can appear only once in a project", "A note cannot reference a server",
       "Node kind must be server or note", "An edge has invalid references, a duplicate link or invalid fields",
       "A newly attached server must exist in the catalog", "Only server nodes support health checks",
       "Invalid or duplicate project group", "Invalid group geometry", "Group bounds exceed canvas limits",
       "Node group does not exist", "Workspace and runbooks must reference project servers without duplicates",
       "Active server must belong to saved workspace", "Invalid workspace view", "Invalid workspace files",
       "Workspace file must reference a project server and absolute path", "Invalid or duplicate runbook",
       "Invalid runbook parameter", "Runbook uses an undeclared parameter", "Invalid or undeclared runbook parameter",
       "Parameterized runbooks do not support shell here-documents",
       "Use {{parameters}} outside quotes and comments; values are quoted automatically", "Invalid activity entry",
       "Activity server is not in the project"});
  return t;
}

const GuidanceTable& projectLimitGuidance() {
  static const GuidanceTable t = unchanged(
      "LIMIT_EXCEEDED",
      {"A project supports at most 200 nodes and 400 edges", "A project's encoded JSON must not exceed 2 MiB",
       "At most 50 projects can be saved", "All projects' encoded JSON must not exceed 8 MiB",
       "Project revision limit reached", "At most 50 groups and 50 runbooks per project", "Too many project connections",
       "Encoded project history exceeds local storage capacity", "Expanded command exceeds 16 KiB"});
  return t;
}

const GuidanceTable& presetValidationGuidance() {
  static const GuidanceTable t = unchanged(
      "INVALID_PARAMS",
      {"Secret parameters are not accepted in presets; edit private server configuration in the human file editor",
       "Preset parameters must be one line of valid UTF-8", "Unsupported preset parameter type",
       "Unknown preset parameter", "Invalid bundled preset parameter"});
  return t;
}

std::string fixedMessage(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> byCode = [] {
    std::map<std::string, std::string, std::less<>> m;
    auto add = [&](std::initializer_list<const char*> codes, const char* text) {
      for (const char* c : codes) m.emplace(c, text);
    };
    add({"BUSY", "SESSION_BUSY"},
        "This session already has an operation in progress. Inspect or interrupt your existing operation before "
        "retrying.");
    add({"CONFLICT"},
        "The project or file changed. Read the latest state and revision before retrying; do not overwrite concurrent "
        "edits.");
    add({"FORBIDDEN", "MCP_DENIED", "READ_DENIED", "PERMISSION_DENIED", "PERMISSION_REQUIRED", "READ_PERMISSION_REQUIRED"},
        "Access was denied by Kestrelvane. The human must grant the required session policy or read permission in the "
        "app.");
    add({"NOT_FOUND", "SESSION_NOT_FOUND", "OPERATION_NOT_FOUND"},
        "The requested session, operation or file is not available to this MCP process.");
    add({"BINARY_FILE", "FILE_TOO_LARGE"}, "The requested file is not supported: only text files up to 1 MiB can be read.");
    add({"NOT_CONNECTED", "SESSION_CLOSED"}, "The SSH session is not connected. Open or reconnect it in Kestrelvane.");
    add({"INVALID_PARAMS", "LIMIT_EXCEEDED"},
        "The submitted fields or size exceed Kestrelvane limits. Check the published schema; runbook values must be "
        "single-line and placeholders outside shell quotes/comments.");
    add({"SENSITIVE_FILE"}, "Private keys and credential files are not exposed through MCP.");
    return m;
  }();
  auto it = byCode.find(code);
  if (it != byCode.end()) return it->second;
  return "The local runtime rejected this operation. Review its status and permissions in Kestrelvane.";
}

const Guidance* lookup(const GuidanceTable& t, std::string_view code, std::string_view message) {
  auto it = t.find(message);
  return it != t.end() && it->second.code == code ? &it->second : nullptr;
}

// The runtime's message when it may pass for this method, or nullptr.
const std::string* passing(std::string_view method, std::string_view code, std::string_view message) {
  static const std::map<std::string, Guidance, std::less<>> exact = {
      {"session.read", {"INVALID_PARAMS", "Cursor cannot be negative"}},
      {"operation.run", {"INVALID_PARAMS", "Operation timeout must be between 1 and 600 seconds"}},
      {"file.history.read", {"INVALID_PARAMS", "A file version ID is required"}},
      {"preset.prepare", {"LIMIT_EXCEEDED", "Prepared preset exceeds 16 KiB"}},
      {"project.runbook.prepare", {"INVALID_PARAMS", "Runbook needs a secret value that only the user can provide"}},
  };
  if (auto it = exact.find(method); it != exact.end() && it->second.code == code && it->second.message == message)
    return &it->second.message;
  std::vector<const GuidanceTable*> tables;
  if (method == "preset.prepare") tables = {&presetValidationGuidance()};
  if (method == "health.get") tables = {&healthCheckGuidance()};
  static const std::set<std::string, std::less<>> projectMethods = {"project.upsert", "project.restore",
                                                                   "project.activity.append", "project.runbook.prepare"};
  if (projectMethods.count(method)) tables = {&projectValidationGuidance(), &projectLimitGuidance(), &healthCheckGuidance()};
  for (const auto* t : tables)
    if (const Guidance* g = lookup(*t, code, message)) return &g->message;
  return nullptr;
}

}  // namespace

std::string safeRuntimeErrorMessage(std::string_view method, std::string_view code, std::string_view message) {
  if ((code == "INVALID_PARAMS" || code == "LIMIT_EXCEEDED") && message.size() <= 1024 && isValidUTF8(message) &&
      !hasControl(message))
    if (const std::string* m = passing(method, code, message)) return *m;
  return fixedMessage(code);
}

}  // namespace kv::mcp
