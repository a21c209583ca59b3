#include "cmd/kestrelvane-mcp/runtime_errors.hpp"

#include "cmd/kestrelvane-mcp/shapes.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/text.hpp"

#include <map>
#include <vector>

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

// The runtime's health-check messages, reworded the way the tool's own argument check words them.
const GuidanceTable& healthCheckGuidance() {
  static const GuidanceTable t = {
      {kMsgHealthCheckUnknownKind,
       {"INVALID_PARAMS", "Health check kind must be one of: service, docker, https, certificate."}},
      {kMsgHealthCheckIDs, {"INVALID_PARAMS", kHealthCheckIDMessage}},
      {kMsgHealthCheckServiceTarget, {"INVALID_PARAMS", kServiceTargetMessage}},
      {kMsgHealthCheckHTTPSTarget, {"INVALID_PARAMS", kHTTPSTargetMessage}},
      {kMsgHealthCheckHTTPSPort, {"INVALID_PARAMS", kHTTPSPortMessage}},
      {kMsgHealthCheckLimit, {"LIMIT_EXCEEDED", "At most 12 health checks can be attached to a server."}},
  };
  return t;
}

// The coordinate message of the smaller canvas (0–2400 by 0–1600), which this runtime no longer
// sends; it still passes unchanged.
constexpr char kSmallCanvasCoordinates[] = "Node coordinates must be within 0\u20132400 by 0\u20131600";

const GuidanceTable& projectValidationGuidance() {
  static const GuidanceTable t = unchanged(
      "INVALID_PARAMS",
      {kMsgProjectIdentity, kMsgProjectNodeFields, kSmallCanvasCoordinates, kMsgProjectNodeCoordinates,
       kMsgProjectServerTwice, kMsgProjectNoteServer, kMsgProjectNodeKind, kMsgProjectEdge,
       kMsgProjectServerNotInCatalog, kMsgProjectHealthChecksOnServers, kMsgProjectGroup, kMsgProjectGroupGeometry,
       kMsgProjectGroupBounds, kMsgProjectNodeGroup, kMsgProjectWorkspaceServers, kMsgProjectActiveServer,
       kMsgProjectWorkspaceView, kMsgProjectWorkspaceFiles, kMsgProjectWorkspaceFile, kMsgRunbookInvalid,
       kMsgRunbookParameter, kMsgRunbookUndeclaredParameter, kMsgRunbookValue, kMsgRunbookHereDocument,
       kMsgRunbookPlaceholderPlace, kMsgActivityEntry, kMsgActivityServer});
  return t;
}

const GuidanceTable& projectLimitGuidance() {
  static const GuidanceTable t = unchanged(
      "LIMIT_EXCEEDED",
      {kMsgProjectNodesEdgesLimit, kMsgProjectBytesLimit, kMsgProjectCountLimit, kMsgProjectSetBytesLimit,
       kMsgProjectRevisionLimit, kMsgProjectGroupsRunbooksLimit, kMsgProjectConnectionsLimit,
       kMsgProjectHistoryStorageLimit, kMsgRunbookExpandedLimit});
  return t;
}

const GuidanceTable& presetValidationGuidance() {
  static const GuidanceTable t = unchanged(
      "INVALID_PARAMS", {kMsgPresetSecretParameter, kMsgPresetValueLine, kMsgPresetParameterType,
                         kMsgPresetUnknownParameter, kMsgPresetBundledParameter});
  return t;
}

// The one further message that passes for a single method.
struct Exact {
  const MethodInfo* method;
  Guidance guidance;
};
const std::vector<Exact>& exactGuidance() {
  static const std::vector<Exact> t = {
      {&method::kSessionRead, {"INVALID_PARAMS", kMsgCursorNegative}},
      {&method::kOperationRun, {"INVALID_PARAMS", kMsgOperationTimeout}},
      {&method::kFileHistoryRead, {"INVALID_PARAMS", kMsgFileVersionIDRequired}},
      {&method::kPresetPrepare, {"LIMIT_EXCEEDED", kMsgPresetPreparedLimit}},
      {&method::kProjectRunbookPrepare, {"INVALID_PARAMS", kMsgRunbookSecretValue}},
  };
  return t;
}

// The tables whose messages pass for each method.
struct MethodGuidance {
  const MethodInfo* method;
  std::vector<const GuidanceTable*> tables;
};
const std::vector<MethodGuidance>& guidanceByMethod() {
  static const std::vector<MethodGuidance> t = [] {
    const std::vector<const GuidanceTable*> project = {&projectValidationGuidance(), &projectLimitGuidance(),
                                                       &healthCheckGuidance()};
    return std::vector<MethodGuidance>{
        {&method::kPresetPrepare, {&presetValidationGuidance()}},
        {&method::kHealthGet, {&healthCheckGuidance()}},
        {&method::kProjectUpsert, project},
        {&method::kProjectRestore, project},
        {&method::kProjectActivityAppend, project},
        {&method::kProjectRunbookPrepare, project},
    };
  }();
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
const std::string* passing(const MethodInfo& m, std::string_view code, std::string_view message) {
  for (const Exact& e : exactGuidance())
    if (e.method == &m && e.guidance.code == code && e.guidance.message == message) return &e.guidance.message;
  for (const MethodGuidance& g : guidanceByMethod()) {
    if (g.method != &m) continue;
    for (const auto* t : g.tables)
      if (const Guidance* found = lookup(*t, code, message)) return &found->message;
  }
  return nullptr;
}

}  // namespace

std::set<std::string_view> guidedRuntimeMessages() {
  std::set<std::string_view> out;
  for (const Exact& e : exactGuidance()) out.insert(e.guidance.message);
  for (const MethodGuidance& g : guidanceByMethod())
    for (const auto* t : g.tables)
      for (const auto& [message, guidance] : *t) out.insert(message);
  return out;
}

std::string safeRuntimeErrorMessage(const MethodInfo& method, std::string_view code, std::string_view message) {
  if ((code == "INVALID_PARAMS" || code == "LIMIT_EXCEEDED") && message.size() <= 1024 && isValidUTF8(message) &&
      !hasControl(message))
    if (const std::string* m = passing(method, code, message)) return *m;
  return fixedMessage(code);
}

}  // namespace kv::mcp
