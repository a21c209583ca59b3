// The runtime's fixed error messages that the MCP server reads: it passes exactly these texts on
// to an agent, because they tell it how to correct its input, and so matches them byte for byte.
// Each is written once, here; the runtime returns the constant, the MCP server's guidance tables
// are built from it. Character arrays, so that each stands wherever its literal stood (a
// `const char*` parameter, a std::string member).
#pragma once

namespace kv {

// Health checks (health.get and the checks attached to a project's servers).
inline constexpr char kMsgHealthCheckUnknownKind[] = "Unknown health check kind";
inline constexpr char kMsgHealthCheckIDs[] = "Health check IDs must be valid and unique";
inline constexpr char kMsgHealthCheckServiceTarget[] = "Enter a systemd service or Docker container name";
inline constexpr char kMsgHealthCheckHTTPSTarget[] = "Enter an HTTPS URL without credentials or a fragment";
inline constexpr char kMsgHealthCheckHTTPSPort[] = "Invalid HTTPS port";
inline constexpr char kMsgHealthCheckLimit[] = "At most 12 health checks can be attached to a server";

// Project validation: the graph, groups and workspace.
inline constexpr char kMsgProjectIdentity[] = "Project ID, name or description is invalid";
inline constexpr char kMsgProjectNodeFields[] = "A project node has invalid or duplicate fields";
inline constexpr char kMsgProjectNodeCoordinates[] = "Node coordinates must be within 0–9600 by 0–6400";
inline constexpr char kMsgProjectServerTwice[] = "Each server can appear only once in a project";
inline constexpr char kMsgProjectNoteServer[] = "A note cannot reference a server";
inline constexpr char kMsgProjectNodeKind[] = "Node kind must be server or note";
inline constexpr char kMsgProjectEdge[] = "An edge has invalid references, a duplicate link or invalid fields";
inline constexpr char kMsgProjectServerNotInCatalog[] = "A newly attached server must exist in the catalog";
inline constexpr char kMsgProjectHealthChecksOnServers[] = "Only server nodes support health checks";
inline constexpr char kMsgProjectGroup[] = "Invalid or duplicate project group";
inline constexpr char kMsgProjectGroupGeometry[] = "Invalid group geometry";
inline constexpr char kMsgProjectGroupBounds[] = "Group bounds exceed canvas limits";
inline constexpr char kMsgProjectNodeGroup[] = "Node group does not exist";
inline constexpr char kMsgProjectWorkspaceServers[] =
    "Workspace and runbooks must reference project servers without duplicates";
inline constexpr char kMsgProjectActiveServer[] = "Active server must belong to saved workspace";
inline constexpr char kMsgProjectWorkspaceView[] = "Invalid workspace view";
inline constexpr char kMsgProjectWorkspaceFiles[] = "Invalid workspace files";
inline constexpr char kMsgProjectWorkspaceFile[] = "Workspace file must reference a project server and absolute path";

// Project activity (project.activity.append).
inline constexpr char kMsgActivityEntry[] = "Invalid activity entry";
inline constexpr char kMsgActivityServer[] = "Activity server is not in the project";

// Project limits (LIMIT_EXCEEDED).
inline constexpr char kMsgProjectNodesEdgesLimit[] = "A project supports at most 200 nodes and 400 edges";
inline constexpr char kMsgProjectBytesLimit[] = "A project's encoded JSON must not exceed 2 MiB";
inline constexpr char kMsgProjectCountLimit[] = "At most 50 projects can be saved";
inline constexpr char kMsgProjectSetBytesLimit[] = "All projects' encoded JSON must not exceed 8 MiB";
inline constexpr char kMsgProjectRevisionLimit[] = "Project revision limit reached";
inline constexpr char kMsgProjectGroupsRunbooksLimit[] = "At most 50 groups and 50 runbooks per project";
inline constexpr char kMsgProjectConnectionsLimit[] = "Too many project connections";
inline constexpr char kMsgProjectHistoryStorageLimit[] = "Encoded project history exceeds local storage capacity";

// Runbooks: their validation in a project and their preparation (project.runbook.prepare).
inline constexpr char kMsgRunbookInvalid[] = "Invalid or duplicate runbook";
inline constexpr char kMsgRunbookParameter[] = "Invalid runbook parameter";
inline constexpr char kMsgRunbookUndeclaredParameter[] = "Runbook uses an undeclared parameter";
inline constexpr char kMsgRunbookHereDocument[] = "Parameterized runbooks do not support shell here-documents";
inline constexpr char kMsgRunbookPlaceholderPlace[] =
    "Use {{parameters}} outside quotes and comments; values are quoted automatically";
inline constexpr char kMsgRunbookValue[] = "Invalid or undeclared runbook parameter";
inline constexpr char kMsgRunbookSecretValue[] = "Runbook needs a secret value that only the user can provide";
inline constexpr char kMsgRunbookExpandedLimit[] = "Expanded command exceeds 16 KiB";

// Presets (preset.prepare).
inline constexpr char kMsgPresetSecretParameter[] =
    "Secret parameters are not accepted in presets; edit private server configuration in the human file editor";
inline constexpr char kMsgPresetValueLine[] = "Preset parameters must be one line of valid UTF-8";
inline constexpr char kMsgPresetParameterType[] = "Unsupported preset parameter type";
inline constexpr char kMsgPresetUnknownParameter[] = "Unknown preset parameter";
inline constexpr char kMsgPresetBundledParameter[] = "Invalid bundled preset parameter";
inline constexpr char kMsgPresetPreparedLimit[] = "Prepared preset exceeds 16 KiB";

// Sessions (session.read).
inline constexpr char kMsgCursorNegative[] = "Cursor cannot be negative";

// Operations (operation.run).
inline constexpr char kMsgOperationTimeout[] = "Operation timeout must be between 1 and 600 seconds";

// Files (file.history.read).
inline constexpr char kMsgFileVersionIDRequired[] = "A file version ID is required";

}  // namespace kv
