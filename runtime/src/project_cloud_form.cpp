// What stays on this machine of a project, removed and put back.
#include "src/project_cloud_form.hpp"

#include "src/catalog_store.hpp"
#include "src/project_validation.hpp"
#include "src/remote_paths.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>
#include <utility>

namespace kv {
namespace {

// Either source is enough: the path looks like a credential by itself, or it is one of the given
// key files.
bool privatePath(const std::set<std::string>& excluded, const std::string& path) {
  return sensitivePath(path) || excluded.count(path) > 0;
}

// Whether `incoming` has the command, the servers (as a set) and the parameters of `stored`;
// private defaults are not compared, since the agent never read them. A runbook moved to other
// servers is not the one read, so its private values are not carried there.
bool sameRunbookAsRead(const ProjectRunbook& stored, const ProjectRunbook& incoming) {
  // The equal parameter counts checked here are what allow the loop below to index both lists with
  // one i.
  if (stored.command != incoming.command || stored.parameters.size() != incoming.parameters.size()) return false;
  // As sets, order and repeats do not matter: [a, b, b] equals [b, a].
  const std::set<std::string> servers(stored.connectionIds.begin(), stored.connectionIds.end());
  if (servers != std::set<std::string>(incoming.connectionIds.begin(), incoming.connectionIds.end())) return false;
  // Parameters are compared by position, so the same ones in another order count as a change.
  for (size_t i = 0; i < stored.parameters.size(); ++i) {
    const RunbookParameter& a = stored.parameters[i];
    const RunbookParameter& b = incoming.parameters[i];
    if (a.name != b.name) return false;
    if (!privateParameterName(a.name) && a.defaultValue != b.defaultValue) return false;
  }
  return true;
}

}  // namespace

std::set<std::string> localKeyFilePaths(const std::map<std::string, Connection>& connections,
                                        const std::map<std::string, Key>& keys) {
  std::set<std::string> out;
  for (const auto& [id, k] : keys) out.insert(k.path);
  // A connection can name a key file that no catalogued key has, so both sources are collected;
  // the set merges the paths they share.
  for (const auto& [id, c] : connections)
    if (!c.keyPath.empty()) out.insert(c.keyPath);
  return out;
}

std::set<std::string> localKeyFilePaths(const CatalogState& catalog) {
  return localKeyFilePaths(catalog.connections, catalog.keys);
}

// A partial match: the pattern may hit anywhere in the name, not just the whole of it.
bool privateParameterName(const std::string& name) {
  return RE2::PartialMatch(name, patterns().sensitiveName);
}

void removePrivateFields(const std::set<std::string>& excluded, Project& p) {
  // Only the default is emptied. The parameter and its name stay, because preserveCloudLocalFields
  // finds the value again by runbook id and name.
  if (p.runbooks)
    for (auto& r : *p.runbooks)
      for (auto& param : r.parameters)
        if (privateParameterName(param.name)) param.defaultValue.clear();
  if (!p.workspace) return;
  ProjectWorkspace& w = *p.workspace;
  if (privatePath(excluded, w.filePath)) w.filePath.clear();
  w.files.erase(std::remove_if(w.files.begin(), w.files.end(),
                               [&](const WorkspaceFile& f) { return privatePath(excluded, f.path); }),
                w.files.end());
}

Project preserveCloudLocalFields(const std::set<std::string>& excluded, const Project& local, const Project& incoming) {
  Project out = cloneProject(incoming);
  if (out.runbooks && local.runbooks)
    for (auto& r : *out.runbooks)
      for (auto& param : r.parameters) {
        // Other parameters keep the incoming default, so ordinary edits survive. For a private one
        // with a local match, the local default replaces whatever came in, empty or not; without a
        // match the incoming value stays.
        if (!privateParameterName(param.name)) continue;
        for (const auto& lr : *local.runbooks) {
          if (lr.id != r.id) continue;
          for (const auto& lp : lr.parameters)
            if (lp.name == param.name) param.defaultValue = lp.defaultValue;
        }
      }
  // Paths are put back only between two workspaces; a version that came without one is not given
  // one.
  if (!out.workspace || !local.workspace) return out;
  ProjectWorkspace& w = *out.workspace;
  const ProjectWorkspace& lw = *local.workspace;
  // Each condition guards a choice made elsewhere: a path that is set wins over the local one, a
  // path means something only on its own connection, and an ordinary path that was cleared stays
  // cleared.
  if (w.filePath.empty() && w.activeConnectionId == lw.activeConnectionId && privatePath(excluded, lw.filePath))
    w.filePath = lw.filePath;
  // Built from the incoming nodes, so files of a server that was removed from the project do not
  // return with it.
  std::map<std::string, bool> server;
  for (const auto& n : out.nodes) server[n.connectionId] = n.kind == "server";
  for (const auto& f : lw.files) {
    // Incoming files keep their places and local ones only fill what is left: with a limit of 100,
    // 98 incoming files leave room for two.
    if (w.files.size() >= kMaxWorkspaceFiles) break;
    auto it = server.find(f.connectionId);
    if (it == server.end() || !it->second || !privatePath(excluded, f.path)) continue;
    // The same path on another connection is another file, so both are compared.
    const bool present = std::any_of(w.files.begin(), w.files.end(), [&](const WorkspaceFile& g) {
      return g.connectionId == f.connectionId && g.path == f.path;
    });
    if (!present) w.files.push_back(f);
  }
  return out;
}

Project preserveLocalFieldsForAgent(const std::set<std::string>& excluded, const Project& local, const Project& incoming) {
  // Without runbooks on both sides there are no defaults to withhold, and the plain form gives the
  // same result.
  if (!local.runbooks || !incoming.runbooks) return preserveCloudLocalFields(excluded, local, incoming);
  // What the put-back may draw on: the stored runbooks that the agent sent back as they were.
  Project source = cloneProject(local);
  // A stored runbook that the agent changed is taken out of this copy, so the call below finds no
  // match for its id and leaves the defaults as sent. If the agent edits the command of a runbook
  // with a stored token, the token stays out; its untouched neighbours get theirs back. Workspace
  // fields are not affected.
  std::erase_if(*source.runbooks, [&](const ProjectRunbook& stored) {
    return std::any_of(incoming.runbooks->begin(), incoming.runbooks->end(), [&](const ProjectRunbook& r) {
      return r.id == stored.id && !sameRunbookAsRead(stored, r);
    });
  });
  return preserveCloudLocalFields(excluded, source, incoming);
}

}  // namespace kv
