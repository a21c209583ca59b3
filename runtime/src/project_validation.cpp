/*
 * Checks a project against its storage rules and stops at the first one broken, changing nothing
 * in it. validateProject goes over the identity, nodes and edges, then hands over to
 * validateProjectExtensions, which relies on the nodes having passed, and the encoded size comes
 * last. Sets carry what is known from step to step: an insert that fails reveals a duplicate, and
 * the filled set later settles whether a reference points at something in the project. The main
 * counts and the encoded size fail with LIMIT_EXCEEDED, other breaches with an invalid-parameters
 * error.
 */
#include "src/project_validation.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/text.hpp"
#include "src/runbook_template.hpp"
#include "src/vocabulary.hpp"

#include <cmath>
#include <set>
#include <string>
#include <utility>

namespace kv {
namespace {

RPCError invalid(const char* message) { return RPCError::invalidParams(message); }
RPCError limit(const char* message) { return RPCError{code::LIMIT_EXCEEDED, message, std::nullopt}; }

// Limits count bytes, not characters: a 100-byte name holds only 50 letters that take two bytes
// each in UTF-8.
bool text(std::string_view s, size_t maxBytes) { return s.size() <= maxBytes && isValidUTF8(s); }
bool nonBlank(std::string_view s, size_t maxBytes) { return text(s, maxBytes) && !trimSpace(s).empty(); }
bool hasByte(std::string_view s, std::string_view bytes) { return s.find_first_of(bytes) != std::string_view::npos; }

// The explicit length matters: built from the literal alone, the view would end at the NUL and be
// empty, and hasByte would then find nothing.
constexpr std::string_view kNul("\0", 1);
constexpr std::string_view kNulCrLf("\0\r\n", 3);

bool knownView(std::string_view v) {
  static const char* const views[] = {"files",    "monitor", "monitoring", "network",
                                      "projects", "servers", "sessions",   "terminal"};
  for (const char* k : views)
    if (v == k) return true;
  return false;
}

// Connection lists of the workspace and the runbooks: project servers only, each once.
Err checkConnections(const std::vector<std::string>& ids, const std::set<std::string>& servers) {
  if (ids.size() > kMaxProjectConnections) return limit(kMsgProjectConnectionsLimit);
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (!servers.count(id) || !seen.insert(id).second)
      return invalid(kMsgProjectWorkspaceServers);
  return std::nullopt;
}

// Fills `ids` as it checks, for the caller to resolve the nodes' groupId afterwards. The set is
// separate from the node ids, so a group and a node may share an id.
Err checkGroups(const std::vector<ProjectGroup>& groups, std::set<std::string>& ids) {
  for (const auto& g : groups) {
    if (!validProjectID(g.id) || !ids.insert(g.id).second || !nonBlank(g.title, kMaxProjectNameBytes) ||
        (!g.color.empty() && !matches(patterns().colour, g.color)))
      return invalid(kMsgProjectGroup);
    // Runs before the bounds below, because comparisons with NaN are false and a NaN would slip
    // through them.
    for (double v : {g.x, g.y, g.width, g.height})
      if (!std::isfinite(v) || v < 0) return invalid(kMsgProjectGroupGeometry);
    // The far edges reach past the largest origin. At x = 9600 only the minimum width of 240 still
    // fits (9840); at y = 6400 a height from 120 to 210 does (6610).
    if (g.x > kCanvasWidth || g.y > kCanvasHeight || g.width < 240 || g.height < 120 || g.x + g.width > 9840 ||
        g.y + g.height > 6610)
      return invalid(kMsgProjectGroupBounds);
  }
  return std::nullopt;
}

Err checkWorkspace(const ProjectWorkspace& w, const std::set<std::string>& servers) {
  if (auto err = checkConnections(w.connectionIds, servers)) return err;
  // An empty active server means none is chosen. Otherwise it must be in the workspace's own list;
  // being a server of the project is not enough.
  if (!w.activeConnectionId.empty()) {
    bool listed = false;
    for (const auto& id : w.connectionIds) listed = listed || id == w.activeConnectionId;
    if (!listed) return invalid(kMsgProjectActiveServer);
  }
  if (!w.view.empty() && !knownView(w.view)) return invalid(kMsgProjectWorkspaceView);
  if (w.files.size() > kMaxWorkspaceFiles || !validProjectPath(w.filePath, true))
    return invalid(kMsgProjectWorkspaceFiles);
  // A file is identified by server and path together, so the same path may be listed once for each
  // server. Its server must be in the project but need not be in connectionIds.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& f : w.files)
    if (!servers.count(f.connectionId) || !validProjectPath(f.path, false) ||
        !seen.insert({f.connectionId, f.path}).second)
      return invalid(kMsgProjectWorkspaceFile);
  return std::nullopt;
}

Err checkRunbook(const ProjectRunbook& r, const std::set<std::string>& servers) {
  if (auto err = checkConnections(r.connectionIds, servers)) return err;
  // All declared names are collected before the command is scanned, so the order of the parameters
  // doesn't matter.
  std::set<std::string> names;
  for (const auto& p : r.parameters)
    if (!matches(patterns().parameterName, p.name) || !names.insert(p.name).second ||
        !text(p.defaultValue, kMaxRunbookValueBytes) || hasByte(p.defaultValue, kNulCrLf))
      return invalid(kMsgRunbookParameter);
  if (auto err = validateRunbookTemplate(r.command)) return err;
  re2::StringPiece rest(r.command.data(), r.command.size());
  std::string name;
  // Each match moves `rest` past itself, which ends the loop, and puts the captured name in
  // `name`. Only undeclared names fail; a declared parameter that the command never uses passes.
  while (RE2::FindAndConsume(&rest, patterns().placeholder, &name))
    if (!names.count(name)) return invalid(kMsgRunbookUndeclaredParameter);
  return std::nullopt;
}

// Groups, health checks, workspace and runbooks.
Err validateProjectExtensions(const Project& p) {
  const size_t groups = p.groups ? p.groups->size() : 0;
  const size_t runbooks = p.runbooks ? p.runbooks->size() : 0;
  if (groups > kMaxProjectGroups || runbooks > kMaxProjectRunbooks)
    return limit(kMsgProjectGroupsRunbooksLimit);

  // Needs the whole node list first, since workspace and runbooks refer to servers by connection
  // id. Kinds were checked by validateProject, so whatever is not a server here is a note.
  std::set<std::string> servers;
  for (const auto& n : p.nodes) {
    if (n.kind == "server") servers.insert(n.connectionId);
    else if (!n.checks.empty()) return invalid(kMsgProjectHealthChecksOnServers);
    if (auto err = validateHealthChecks(n.checks)) return err;
  }

  std::set<std::string> groupIDs;
  if (p.groups)
    if (auto err = checkGroups(*p.groups, groupIDs)) return err;
  // With groups absent or empty the set is empty too, so a node that names any group fails.
  for (const auto& n : p.nodes)
    if (!n.groupId.empty() && !groupIDs.count(n.groupId)) return invalid(kMsgProjectNodeGroup);

  if (p.workspace)
    if (auto err = checkWorkspace(*p.workspace, servers)) return err;

  if (p.runbooks) {
    std::set<std::string> ids;
    for (const auto& r : *p.runbooks) {
      if (!validProjectID(r.id) || !ids.insert(r.id).second || !nonBlank(r.name, kMaxProjectNameBytes) ||
          !text(r.description, kMaxRunbookValueBytes) || !nonBlank(r.command, kMaxRunbookCommandBytes) ||
          hasByte(r.command, kNul) || r.parameters.size() > kMaxRunbookParameters)
        return invalid(kMsgRunbookInvalid);
      if (auto err = checkRunbook(r, servers)) return err;
    }
  }
  return std::nullopt;
}

}  // namespace

bool validProjectPath(std::string_view path, bool allowEmpty) {
  if (path.empty()) return allowEmpty;
  return path.front() == '/' && path.size() <= 4096 && !hasByte(path, kNulCrLf);
}

std::optional<size_t> projectCompactBytes(const Project& p) {
  std::string encoded;
  if (!appendProjectJSON(encoded, p)) return std::nullopt;
  return encoded.size();
}

// The order of the steps matters: edges need the complete set of node ids, and the extensions
// assume valid nodes.
Err validateProject(const Project& p, std::optional<size_t> compactBytes) {
  if (!validProjectID(p.id) || !nonBlank(p.name, kMaxProjectNameBytes) || !text(p.description, kMaxProjectTextBytes))
    return invalid(kMsgProjectIdentity);
  if (p.nodes.size() > kMaxProjectNodes || p.edges.size() > kMaxProjectEdges)
    return limit(kMsgProjectNodesEdgesLimit);

  std::set<std::string> nodeIDs, servers;
  for (const auto& n : p.nodes) {
    if (!validProjectID(n.id) || !nodeIDs.insert(n.id).second || !text(n.title, kMaxProjectNameBytes) ||
        !text(n.role, 64) || !text(n.notes, kMaxProjectTextBytes))
      return invalid(kMsgProjectNodeFields);
    // The finite test is needed beside the ranges, as NaN would fail none of the comparisons. Both
    // ends are allowed, so x = 0 and x = 9600 pass.
    if (!std::isfinite(n.x) || !std::isfinite(n.y) || n.x < 0 || n.x > kCanvasWidth || n.y < 0 ||
        n.y > kCanvasHeight)
      return invalid(kMsgProjectNodeCoordinates);
    if (n.kind == "note") {
      if (!n.connectionId.empty()) return invalid(kMsgProjectNoteServer);
    } else if (n.kind == "server") {
      // A server may stand on the canvas only once, hence the insert into `servers` as a test.
      if (!validProjectID(n.connectionId) || !servers.insert(n.connectionId).second)
        return invalid(kMsgProjectServerTwice);
    } else {
      return invalid(kMsgProjectNodeKind);
    }
  }

  std::set<std::string> edgeIDs;
  // Links are directed: a to b and b to a can both exist, while a second a to b fails even under
  // another id.
  std::set<std::pair<std::string, std::string>> links;
  for (const auto& e : p.edges)
    if (!validProjectID(e.id) || !edgeIDs.insert(e.id).second || !nodeIDs.count(e.from) || !nodeIDs.count(e.to) ||
        e.from == e.to || !links.insert({e.from, e.to}).second || !text(e.label, kMaxProjectNameBytes))
      return invalid(kMsgProjectEdge);

  if (auto err = validateProjectExtensions(p)) return err;

  // Encoding the whole project is left until the cheaper rules have passed, and skipped when the
  // caller gives a size. That size is used as it is, so it must be measured on this same project.
  // Exactly 2097152 bytes still passes.
  if (!compactBytes) compactBytes = projectCompactBytes(p);
  if (!compactBytes) return invalid("Project cannot be encoded");
  if (*compactBytes > kMaxProjectBytes) return limit(kMsgProjectBytesLimit);
  return std::nullopt;
}

}  // namespace kv
