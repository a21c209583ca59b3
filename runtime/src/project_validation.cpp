#include "src/project_validation.hpp"

#include "base/json.hpp"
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

bool text(std::string_view s, size_t maxBytes) { return s.size() <= maxBytes && isValidUTF8(s); }
bool nonBlank(std::string_view s, size_t maxBytes) { return text(s, maxBytes) && !trimSpace(s).empty(); }
bool hasByte(std::string_view s, std::string_view bytes) { return s.find_first_of(bytes) != std::string_view::npos; }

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
  if (ids.size() > kMaxProjectConnections) return limit("Too many project connections");
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (!servers.count(id) || !seen.insert(id).second)
      return invalid("Workspace and runbooks must reference project servers without duplicates");
  return std::nullopt;
}

Err checkGroups(const std::vector<ProjectGroup>& groups, std::set<std::string>& ids) {
  for (const auto& g : groups) {
    if (!validProjectID(g.ID) || !ids.insert(g.ID).second || !nonBlank(g.Title, kMaxProjectNameBytes) ||
        (!g.Color.empty() && !matches(patterns().colour, g.Color)))
      return invalid("Invalid or duplicate project group");
    for (double v : {g.X, g.Y, g.Width, g.Height})
      if (!std::isfinite(v) || v < 0) return invalid("Invalid group geometry");
    if (g.X > kCanvasWidth || g.Y > kCanvasHeight || g.Width < 240 || g.Height < 120 || g.X + g.Width > 9840 ||
        g.Y + g.Height > 6610)
      return invalid("Group bounds exceed canvas limits");
  }
  return std::nullopt;
}

Err checkWorkspace(const ProjectWorkspace& w, const std::set<std::string>& servers) {
  if (auto err = checkConnections(w.ConnectionIDs, servers)) return err;
  if (!w.ActiveConnectionID.empty()) {
    bool listed = false;
    for (const auto& id : w.ConnectionIDs) listed = listed || id == w.ActiveConnectionID;
    if (!listed) return invalid("Active server must belong to saved workspace");
  }
  if (!w.View.empty() && !knownView(w.View)) return invalid("Invalid workspace view");
  if (w.Files.size() > kMaxWorkspaceFiles || !validProjectPath(w.FilePath, true))
    return invalid("Invalid workspace files");
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& f : w.Files)
    if (!servers.count(f.ConnectionID) || !validProjectPath(f.Path, false) ||
        !seen.insert({f.ConnectionID, f.Path}).second)
      return invalid("Workspace file must reference a project server and absolute path");
  return std::nullopt;
}

Err checkRunbook(const ProjectRunbook& r, const std::set<std::string>& servers) {
  if (auto err = checkConnections(r.ConnectionIDs, servers)) return err;
  std::set<std::string> names;
  for (const auto& p : r.Parameters)
    if (!matches(patterns().parameterName, p.Name) || !names.insert(p.Name).second ||
        !text(p.DefaultValue, kMaxRunbookValueBytes) || hasByte(p.DefaultValue, kNulCrLf))
      return invalid("Invalid runbook parameter");
  if (auto err = validateRunbookTemplate(r.Command)) return err;
  re2::StringPiece rest(r.Command.data(), r.Command.size());
  std::string name;
  while (RE2::FindAndConsume(&rest, patterns().placeholder, &name))
    if (!names.count(name)) return invalid("Runbook uses an undeclared parameter");
  return std::nullopt;
}

// Groups, health checks, workspace and runbooks.
Err validateProjectExtensions(const Project& p) {
  const size_t groups = p.Groups ? p.Groups->size() : 0;
  const size_t runbooks = p.Runbooks ? p.Runbooks->size() : 0;
  if (groups > kMaxProjectGroups || runbooks > kMaxProjectRunbooks)
    return limit("At most 50 groups and 50 runbooks per project");

  std::set<std::string> servers;
  for (const auto& n : p.Nodes) {
    if (n.Kind == "server") servers.insert(n.ConnectionID);
    else if (!n.Checks.empty()) return invalid("Only server nodes support health checks");
    if (auto err = validateHealthChecks(n.Checks)) return err;
  }

  std::set<std::string> groupIDs;
  if (p.Groups)
    if (auto err = checkGroups(*p.Groups, groupIDs)) return err;
  for (const auto& n : p.Nodes)
    if (!n.GroupID.empty() && !groupIDs.count(n.GroupID)) return invalid("Node group does not exist");

  if (p.Workspace)
    if (auto err = checkWorkspace(*p.Workspace, servers)) return err;

  if (p.Runbooks) {
    std::set<std::string> ids;
    for (const auto& r : *p.Runbooks) {
      if (!validProjectID(r.ID) || !ids.insert(r.ID).second || !nonBlank(r.Name, kMaxProjectNameBytes) ||
          !text(r.Description, kMaxRunbookValueBytes) || !nonBlank(r.Command, kMaxRunbookCommandBytes) ||
          hasByte(r.Command, kNul) || r.Parameters.size() > kMaxRunbookParameters)
        return invalid("Invalid or duplicate runbook");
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

Err validateProject(const Project& p, std::optional<size_t> compactBytes) {
  if (!validProjectID(p.ID) || !nonBlank(p.Name, kMaxProjectNameBytes) || !text(p.Description, kMaxProjectTextBytes))
    return invalid("Project ID, name or description is invalid");
  if (p.Nodes.size() > kMaxProjectNodes || p.Edges.size() > kMaxProjectEdges)
    return limit("A project supports at most 200 nodes and 400 edges");

  std::set<std::string> nodeIDs, servers;
  for (const auto& n : p.Nodes) {
    if (!validProjectID(n.ID) || !nodeIDs.insert(n.ID).second || !text(n.Title, kMaxProjectNameBytes) ||
        !text(n.Role, 64) || !text(n.Notes, kMaxProjectTextBytes))
      return invalid("A project node has invalid or duplicate fields");
    if (!std::isfinite(n.X) || !std::isfinite(n.Y) || n.X < 0 || n.X > kCanvasWidth || n.Y < 0 ||
        n.Y > kCanvasHeight)
      return invalid("Node coordinates must be within 0–9600 by 0–6400");
    if (n.Kind == "note") {
      if (!n.ConnectionID.empty()) return invalid("A note cannot reference a server");
    } else if (n.Kind == "server") {
      if (!validProjectID(n.ConnectionID) || !servers.insert(n.ConnectionID).second)
        return invalid("Each server can appear only once in a project");
    } else {
      return invalid("Node kind must be server or note");
    }
  }

  std::set<std::string> edgeIDs;
  std::set<std::pair<std::string, std::string>> links;
  for (const auto& e : p.Edges)
    if (!validProjectID(e.ID) || !edgeIDs.insert(e.ID).second || !nodeIDs.count(e.From) || !nodeIDs.count(e.To) ||
        e.From == e.To || !links.insert({e.From, e.To}).second || !text(e.Label, kMaxProjectNameBytes))
      return invalid("An edge has invalid references, a duplicate link or invalid fields");

  if (auto err = validateProjectExtensions(p)) return err;

  if (!compactBytes) compactBytes = projectCompactBytes(p);
  if (!compactBytes) return invalid("Project cannot be encoded");
  if (*compactBytes > kMaxProjectBytes) return limit("A project's encoded JSON must not exceed 2 MiB");
  return std::nullopt;
}

}  // namespace kv
