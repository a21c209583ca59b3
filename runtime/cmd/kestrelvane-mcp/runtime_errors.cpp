/*
 * Turns an error of the runtime into the text a tool may show. The result comes from the tables
 * and fixed texts here, not from the runtime's message, which serves only as a lookup key.
 * guidanceTables holds the known messages in groups; a caller passes the groups that suit its tool
 * to safeRuntimeErrorMessage, which tries them first and otherwise falls back to a text chosen by
 * the error code alone. Both tables are built on first use and then only read.
 */
#include "cmd/kestrelvane-mcp/runtime_errors.hpp"

#include "cmd/kestrelvane-mcp/shapes.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/text.hpp"

namespace kv::mcp {
namespace {

// Maps each message to itself under one code, so that it passes word for word. A message listed
// twice is kept once, as emplace leaves the first entry in place.
GuidanceTable unchanged(const char* code, std::initializer_list<const char*> messages) {
  GuidanceTable t;
  for (const char* m : messages) t.emplace(m, Guidance{code, m});
  return t;
}

// The coordinate message of the smaller canvas (0–2400 by 0–1600), which this runtime no longer
// sends; it still passes unchanged.
constexpr char kSmallCanvasCoordinates[] = "Node coordinates must be within 0\u20132400 by 0\u20131600";

// Several codes can share one text: "BUSY" and "SESSION_BUSY" give the same advice. A code that is
// not listed gets the general sentence at the end, so there is an answer for every code, the empty
// one included.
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

// The runtime's message when it may pass for the tool, or nullptr.
const std::string* passing(const GuidanceList& guidance, std::string_view code, std::string_view message) {
  // Text and code must both match. When a table has the message under another code the search goes
  // on, as a later table may hold it under the right one. The pointer leads into the table, which
  // therefore has to outlive its use.
  for (const GuidanceTable* t : guidance)
    if (auto it = t->find(message); it != t->end() && it->second.code == code) return &it->second.message;
  return nullptr;
}

}  // namespace

// The health check entries replace the runtime's wording with their own, while the groups made by
// unchanged() repeat it. The keys are the shared kMsg constants, apart from the small canvas text,
// and are matched exactly: a message that differs by one character is not found and gets the fixed
// text for its code.
const GuidanceTables& guidanceTables() {
  static const GuidanceTables t = {
      .healthChecks =
          {
              {kMsgHealthCheckUnknownKind,
               {"INVALID_PARAMS", "Health check kind must be one of: service, docker, https, certificate."}},
              {kMsgHealthCheckIDs, {"INVALID_PARAMS", kHealthCheckIDMessage}},
              {kMsgHealthCheckServiceTarget, {"INVALID_PARAMS", kServiceTargetMessage}},
              {kMsgHealthCheckHTTPSTarget, {"INVALID_PARAMS", kHTTPSTargetMessage}},
              {kMsgHealthCheckHTTPSPort, {"INVALID_PARAMS", kHTTPSPortMessage}},
              {kMsgHealthCheckLimit, {"LIMIT_EXCEEDED", "At most 12 health checks can be attached to a server."}},
          },
      .projectRules = unchanged(
          "INVALID_PARAMS",
          {kMsgProjectIdentity, kMsgProjectNodeFields, kSmallCanvasCoordinates, kMsgProjectNodeCoordinates,
           kMsgProjectServerTwice, kMsgProjectNoteServer, kMsgProjectNodeKind, kMsgProjectEdge,
           kMsgProjectServerNotInCatalog, kMsgProjectHealthChecksOnServers, kMsgProjectGroup,
           kMsgProjectGroupGeometry, kMsgProjectGroupBounds, kMsgProjectNodeGroup, kMsgProjectWorkspaceServers,
           kMsgProjectActiveServer, kMsgProjectWorkspaceView, kMsgProjectWorkspaceFiles, kMsgProjectWorkspaceFile,
           kMsgRunbookInvalid, kMsgRunbookParameter, kMsgRunbookUndeclaredParameter, kMsgRunbookValue,
           kMsgRunbookHereDocument, kMsgRunbookPlaceholderPlace, kMsgActivityEntry, kMsgActivityServer}),
      .projectLimits = unchanged(
          "LIMIT_EXCEEDED",
          {kMsgProjectNodesEdgesLimit, kMsgProjectBytesLimit, kMsgProjectCountLimit, kMsgProjectSetBytesLimit,
           kMsgProjectRevisionLimit, kMsgProjectGroupsRunbooksLimit, kMsgProjectConnectionsLimit,
           kMsgProjectHistoryStorageLimit, kMsgRunbookExpandedLimit}),
      .presetRules = unchanged("INVALID_PARAMS", {kMsgPresetSecretParameter, kMsgPresetValueLine,
                                                  kMsgPresetParameterType, kMsgPresetUnknownParameter,
                                                  kMsgPresetBundledParameter}),
      .negativeCursor = unchanged("INVALID_PARAMS", {kMsgCursorNegative}),
      .operationTimeout = unchanged("INVALID_PARAMS", {kMsgOperationTimeout}),
      .fileVersionID = unchanged("INVALID_PARAMS", {kMsgFileVersionIDRequired}),
      .preparedPresetLimit = unchanged("LIMIT_EXCEEDED", {kMsgPresetPreparedLimit}),
      .runbookSecretValue = unchanged("INVALID_PARAMS", {kMsgRunbookSecretValue}),
  };
  return t;
}

// Only these two codes can carry a specific message; a NOT_FOUND gets its fixed text whatever the
// runtime wrote. The size, UTF-8 and control character checks come before the lookup, so a message
// of 1025 bytes is never searched for. As an example, kMsgCursorNegative with INVALID_PARAMS
// passes if the tool's guidance includes negativeCursor; without that group, or with
// LIMIT_EXCEEDED, the answer is the general text about fields and size.
std::string safeRuntimeErrorMessage(const GuidanceList& guidance, std::string_view code, std::string_view message) {
  if ((code == "INVALID_PARAMS" || code == "LIMIT_EXCEEDED") && message.size() <= 1024 && isValidUTF8(message) &&
      !hasControl(message))
    if (const std::string* m = passing(guidance, code, message)) return *m;
  return fixedMessage(code);
}

}  // namespace kv::mcp
