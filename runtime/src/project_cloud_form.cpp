// What stays on this machine of a project, removed and put back.
#include "src/project_cloud_form.hpp"

#include "src/project_validation.hpp"
#include "src/remote_paths.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>
#include <utility>

namespace kv {
namespace {

bool privatePath(const std::set<std::string>& excluded, const std::string& path) {
  return sensitivePath(path) || excluded.count(path) > 0;
}

}  // namespace

std::set<std::string> localKeyFilePaths(const std::map<std::string, Connection>& connections,
                                        const std::map<std::string, Key>& keys) {
  std::set<std::string> out;
  for (const auto& [id, k] : keys) out.insert(k.Path);
  for (const auto& [id, c] : connections)
    if (!c.KeyPath.empty()) out.insert(c.KeyPath);
  return out;
}

bool privateParameterName(const std::string& name) {
  return RE2::PartialMatch(name, patterns().sensitiveName);
}

void removePrivateFields(const std::set<std::string>& excluded, Project& p) {
  if (p.Runbooks)
    for (auto& r : *p.Runbooks)
      for (auto& param : r.Parameters)
        if (privateParameterName(param.Name)) param.DefaultValue.clear();
  if (!p.Workspace) return;
  ProjectWorkspace& w = *p.Workspace;
  if (privatePath(excluded, w.FilePath)) w.FilePath.clear();
  w.Files.erase(std::remove_if(w.Files.begin(), w.Files.end(),
                               [&](const WorkspaceFile& f) { return privatePath(excluded, f.Path); }),
                w.Files.end());
}

Project preserveCloudLocalFields(const std::set<std::string>& excluded, const Project& local, const Project& incoming) {
  Project out = cloneProject(incoming);
  if (out.Runbooks && local.Runbooks)
    for (auto& r : *out.Runbooks)
      for (auto& param : r.Parameters) {
        if (!privateParameterName(param.Name)) continue;
        for (const auto& lr : *local.Runbooks) {
          if (lr.ID != r.ID) continue;
          for (const auto& lp : lr.Parameters)
            if (lp.Name == param.Name) param.DefaultValue = lp.DefaultValue;
        }
      }
  if (!out.Workspace || !local.Workspace) return out;
  ProjectWorkspace& w = *out.Workspace;
  const ProjectWorkspace& lw = *local.Workspace;
  if (w.FilePath.empty() && w.ActiveConnectionID == lw.ActiveConnectionID && privatePath(excluded, lw.FilePath))
    w.FilePath = lw.FilePath;
  std::map<std::string, bool> server;
  for (const auto& n : out.Nodes) server[n.ConnectionID] = n.Kind == "server";
  for (const auto& f : lw.Files) {
    if (w.Files.size() >= kMaxWorkspaceFiles) break;
    auto it = server.find(f.ConnectionID);
    if (it == server.end() || !it->second || !privatePath(excluded, f.Path)) continue;
    const bool present = std::any_of(w.Files.begin(), w.Files.end(), [&](const WorkspaceFile& g) {
      return g.ConnectionID == f.ConnectionID && g.Path == f.Path;
    });
    if (!present) w.Files.push_back(f);
  }
  return out;
}

}  // namespace kv
