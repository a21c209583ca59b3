// Saving, listing and deleting projects under the server's mu: the catalogue decides which server
// nodes a save may name, and nothing is written while a local cloud save is interrupted.
#include "src/project_saves.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/text.hpp"
#include "src/project_cloud_form.hpp"
#include "src/project_store.hpp"
#include "src/project_time.hpp"
#include "src/project_validation.hpp"
#include "src/vocabulary.hpp"
#include "src/catalog_reads.hpp"
#include "src/method_rows.hpp"

#include <algorithm>

namespace kv {
namespace {

RPCError limit(const char* message) { return RPCError{code::LIMIT_EXCEEDED, message, std::nullopt}; }
RPCError conflict(const char* message) { return RPCError{code::CONFLICT, message, std::nullopt}; }

// The save checks the revision before adding one, so the last revision it accepts is one below the
// maximum. The result then reaches kMaxProjectRevision at most, the highest value loadProjects
// takes back.
constexpr int64_t kLastSavableRevision = kMaxProjectRevision - 1;

}  // namespace

Err persistProjectJournalsLocked(ProjectState& projects, const CallServices& services, const std::vector<Project>& list,
                                 const std::map<std::string, ProjectJournal>& replacements) {
  // Comes before the write, so a refused save leaves both projects.json and the journals in memory
  // as they were.
  if (auto err = services.storageBlockedLocked()) return err;
  return writeProjectJournalsLocked(projects, services.dataDirectory(), list, replacements);
}

std::vector<Project> listProjects(const ProjectState& projects, std::mutex& mu) {
  std::lock_guard<std::mutex> lk(mu);
  return projectsLocked(projects);
}

// Builds the summaries from copies after listProjects has released mu. It must not be called with
// mu held, because that lock is taken inside and std::mutex is not recursive.
Json projectIndex(const ProjectState& projects, std::mutex& mu) {
  Json out = Json::array();
  for (const auto& p : listProjects(projects, mu))
    out.push_back(Json{{"id", p.id},
                       {"name", p.name},
                       {"description", p.description},
                       {"revision", p.revision},
                       {"updatedAt", p.updatedAt},
                       {"nodeCount", p.nodes.size()},
                       {"edgeCount", p.edges.size()},
                       {"groupCount", p.groups ? p.groups->size() : 0},
                       {"runbookCount", p.runbooks ? p.runbooks->size() : 0}});
  return out;
}

Project keepStoredFields(const std::set<std::string>& excluded, const Project& stored, Project incoming, Actor actor) {
  // A missing list means the caller did not send it and takes the stored one. A list that is
  // present but empty stays empty, which is how a save clears it.
  if (!incoming.groups) incoming.groups = stored.groups;
  if (!incoming.workspace) incoming.workspace = stored.workspace;
  if (!incoming.runbooks) incoming.runbooks = stored.runbooks;
  // An agent reads projects without their private fields; its save puts the stored ones back, so
  // that a read, change and save by an agent never erases them, but never into a runbook it changed.
  if (actor == Actor::Human) return incoming;
  return preserveLocalFieldsForAgent(excluded, stored, incoming);
}

Result<Project> upsertProjectAs(const ProjectSaveReach& reach, Actor actor, const std::string& action,
                                const Project& incoming) {
  Project p = cloneProject(incoming);
  p.name = trimSpace(p.name);
  // A restore is saved as it was given: it skips both the filling in from the stored record and
  // the catalogue check on server nodes.
  const bool restoring = action == "restored";
  ProjectState& projects = reach.state<ProjectState>();
  const CatalogState& catalog = reach.state<CatalogState>();

  // Held to the end, so the revision check, the catalogue check, the write and the change in
  // memory are one step. It also keeps `stored`, which points into the map, valid.
  std::lock_guard<std::mutex> lk(reach.lock<ProjectState>());
  const Project* stored = nullptr;
  if (!p.id.empty()) {
    auto it = projects.byId.find(p.id);
    if (it == projects.byId.end()) return RPCError::notFound("Project not found");
    stored = &it->second;
    // Two callers that both read revision 4 cannot both save: the first makes it 5, and the second
    // still carries 4 and gets the conflict instead of overwriting the change.
    if (p.revision != stored->revision) return conflict("Project changed; reload before saving");
  } else {
    if (p.revision != 0) return conflict("A new project must have revision 0");
    if (projects.byId.size() >= kMaxProjects) return limit(kMsgProjectCountLimit);
    p.id = newID("project_");
  }
  // Runs before validation, so the rules are checked on the merged project and not just on the
  // parts the caller sent.
  if (stored && !restoring) p = keepStoredFields(localKeyFilePaths(catalog), *stored, std::move(p), actor);
  if (p.revision > kLastSavableRevision) return limit(kMsgProjectRevisionLimit);
  p.revision += 1;
  p.updatedAt = nowNano();
  if (auto err = validateProject(p)) return *err;

  if (!restoring)
    for (const auto& n : p.nodes) {
      // A server node outside the catalogue passes only if the stored version has the same node id
      // with the same connection. A project thus stays savable after a connection is removed,
      // while a new node, or one moved to an unknown connection, is refused.
      if (n.kind != "server" || findConnectionLocked(catalog, n.connectionId)) continue;
      bool kept = false;
      if (stored)
        for (const auto& old : stored->nodes)
          kept = kept || (old.kind == "server" && old.id == n.id && old.connectionId == n.connectionId);
      if (!kept) return RPCError::invalidParams(kMsgProjectServerNotInCatalog);
    }

  // The change is made in a copy of the whole list, so the set's size is checked as it would be
  // written while memory still holds the old state.
  std::vector<Project> list = projectsLocked(projects);
  auto same = std::find_if(list.begin(), list.end(), [&](const Project& q) { return q.id == p.id; });
  if (same != list.end()) *same = p;
  else list.push_back(p);
  if (auto err = projectSetSize(list)) return *err;

  ProjectJournal journal;
  if (auto it = projects.journals.find(p.id); it != projects.journals.end()) journal = it->second;
  if (stored) {
    // Read before lastActor and lastAction are overwritten below: the snapshot must name who made
    // the replaced version, not who is replacing it.
    auto [who, how] = currentAuthor(journal, stored->revision);
    journal.snapshots.push_back({cloneProject(*stored), who, how});
  }
  journal.lastActor = actorName(actor);
  journal.lastAction = action;
  journal.activity.push_back(newProjectActivity(p.revision, actorName(actor), action, p.name, ""));

  reach.services().countLocalSaveLocked();
  if (auto err = persistProjectJournalsLocked(projects, reach.services(), list, {{p.id, std::move(journal)}}))
    return *err;
  // Reached only after the write succeeded, which has also stored the new journal. `stored` points
  // at this same element, so from here on it no longer shows the old version.
  projects.byId[p.id] = p;
  return p;
}

Err deleteProject(ProjectState& projects, std::mutex& mu, const CallServices& services, const std::string& id,
                  int64_t revision) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = projects.byId.find(id);
  if (it == projects.byId.end()) return RPCError::notFound("Project not found");
  if (it->second.revision != revision) return conflict("Project changed; reload before deleting");
  std::vector<Project> list = projectsLocked(projects);
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Project& q) { return q.id == id; }), list.end());
  services.countLocalSaveLocked();
  // No replacements are passed, so the remaining projects keep their journals from memory. If the
  // write fails, the project and its journal are both still there.
  if (auto err = persistProjectJournalsLocked(projects, services, list, {})) return err;
  // The write updates journals only for projects in the list, so the deleted one's journal has to
  // be removed here.
  projects.journals.erase(id);
  projects.byId.erase(id);
  return std::nullopt;
}

}  // namespace kv
