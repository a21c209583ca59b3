// applyCloudLocked: the merged snapshot becomes the local catalogue and projects. Connections keep
// their key paths, an unchanged project is kept exactly, a project taken from the service keeps
// this machine's private fields, gets the next local revision and a history entry; the three files
// are committed together, then memory changes.
#include "src/cloud_sync_apply.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/wipe.hpp"
#include "src/atomic_json.hpp"
#include "src/cloud_journal.hpp"
#include "src/catalog_store.hpp"
#include "src/cloud_state.hpp"
#include "src/project_cloud_form.hpp"
#include "src/project_journal.hpp"
#include "src/project_store.hpp"
#include "src/project_time.hpp"
#include "src/project_validation.hpp"

namespace kv {
namespace {

RPCError encodeFailure() { return cloudFailure(code::CLOUD_STORAGE_ERROR, "Could not encode synchronized data"); }

// The writer of the committed files: a test's replacement, or the atomic private write.
CloudFileWriter cloudWriter(const CloudState& cloud) {
  return cloud.writeFile ? cloud.writeFile : CloudFileWriter(atomicJSONBytes);
}

// The content of cloud-private.json by the state in memory. Caller holds cloudMu.
CloudStateText stateNow(const CloudState& cloud) {
  return [&cloud] { return encodeCloudPrivate(cloud.account); };
}

// Every local save is refused until a restart retries the recovery from the journal left behind.
void blockAfterFailedRestore(CloudState& cloud, bool restoreFailed) {
  if (restoreFailed) cloud.storageBlocked = true;
}

// The three files' new contents in kCloudCommittedFiles order, through the rollback journal.
// Caller holds cloudMu and mu.
Err commitCloudFilesLocked(const SyncReach& s, const std::array<std::string, 3>& contents) {
  CloudState& cloud = s.state<CloudState>();
  if (auto err = storageBlockedLocked(cloud)) return err;
  bool restoreFailed = false;
  Err err = commitCloudFiles(s.services().dataDirectory(), contents, cloudWriter(cloud), restoreFailed, stateNow(cloud));
  blockAfterFailedRestore(cloud, restoreFailed);
  return err;
}

// Installs the new private state; the old token is wiped. Caller holds cloudMu and mu.
void installCloudPrivateLocked(const SyncReach& s, const CloudPrivate& next) {
  CloudPrivate old = std::move(s.state<CloudState>().account);
  s.state<CloudState>().account = next;
  wipeString(old.token);
}

// The merged connections, each keeping the key path this machine gave it.
std::map<std::string, Connection> mergedConnections(const CatalogState& catalog, const CloudSnapshot& merged) {
  std::map<std::string, Connection> out;
  for (const auto& c : merged.connections) {
    Connection n = cloudConnection(c);
    if (auto it = catalog.connections.find(c.id); it != catalog.connections.end()) n.keyPath = it->second.keyPath;
    out[n.id] = std::move(n);
  }
  return out;
}

// A merged project as it is kept here, with its journal: an unchanged one exactly as it is, one
// taken from the service with this machine's private fields, the next local revision and a history
// entry.
Err mergedProject(const ProjectState& local, const std::set<std::string>& excluded, const Project& incoming,
                  Project& result, ProjectJournal& journal) {
  static const std::set<std::string> kNone;
  auto known = local.byId.find(incoming.id);
  if (auto j = local.journals.find(incoming.id); j != local.journals.end()) journal = j->second;
  if (known != local.byId.end() &&
      canonicalJSON(cloudProject(excluded, known->second)) == canonicalJSON(cloudProject(kNone, incoming))) {
    result = known->second;
  } else {
    const Project& old = known != local.byId.end() ? known->second : Project{};
    result = preserveCloudLocalFields(excluded, old, incoming);
    if (old.revision >= kMaxProjectRevision) return RPCError{code::LIMIT_EXCEEDED, kMsgProjectRevisionLimit, {}};
    result.revision = old.revision + 1;
    result.updatedAt = nowNano();
    if (known != local.byId.end()) {
      auto [actor, action] = currentAuthor(journal, old.revision);
      journal.snapshots.push_back({cloneProject(old), actor, action});
    }
    journal.lastActor = "human";
    journal.lastAction = "saved";
    journal.activity.push_back(newProjectActivity(result.revision, "human", "cloud.sync", result.name, ""));
  }
  if (validateProject(result))
    return cloudFailure(code::CLOUD_INVALID_DATA, "Synchronized project could not be preserved locally");
  return std::nullopt;
}

// The merged projects and their journals, pruned to the journals' budget. `records` point into
// `projects`, which must not grow after.
struct MergedProjects {
  std::vector<Project> projects;
  std::vector<ProjectJournalRecord> records;
};

Err mergedProjects(const ProjectState& local, const std::set<std::string>& excluded, const CloudSnapshot& merged,
                   MergedProjects& out) {
  std::vector<ProjectJournal> journals;
  out.projects.reserve(merged.projects.size());
  journals.reserve(merged.projects.size());
  for (const Project& incoming : merged.projects) {
    Project result;
    ProjectJournal journal;
    if (auto err = mergedProject(local, excluded, incoming, result, journal)) return err;
    out.projects.push_back(std::move(result));
    journals.push_back(boundProjectJournal(std::move(journal)));
  }
  out.records.reserve(out.projects.size());
  for (size_t i = 0; i < out.projects.size(); ++i) out.records.push_back({&out.projects[i], std::move(journals[i])});
  pruneProjectJournalRecords(out.records, kProjectJournalBudget);
  return projectSetSize(out.projects);
}

// The three files' new contents, in kCloudCommittedFiles order.
Err appliedFiles(const CatalogState& catalog, const std::map<std::string, Connection>& connections,
                 MergedProjects& projects, const CloudPrivate& next, std::array<std::string, 3>& contents) {
  Json catalogJson = Json::object();
  catalogJson["connections"] = Json::array();
  catalogJson["keys"] = Json::array();
  for (const auto& [id, c] : connections) catalogJson["connections"].push_back(toJson(c));
  for (const auto& [id, k] : catalog.keys) catalogJson["keys"].push_back(toJson(k));
  auto catalogText = encodeJSONIndented(catalogJson);
  if (!catalogText || !keepSnapshotTexts(projects.records)) return encodeFailure();
  auto projectsText = encodeStoredProjects(projects.records);
  if (!projectsText) return encodeFailure();
  if (projectsText->size() > kMaxProjectsFileBytes)
    return RPCError{code::LIMIT_EXCEEDED, kMsgProjectHistoryStorageLimit, {}};
  auto cloudText = encodeCloudPrivate(next);
  if (!cloudText) return encodeFailure();
  contents = {std::move(*catalogText), std::move(*projectsText), std::move(*cloudText)};
  return std::nullopt;
}

// Memory takes what the files now hold.
void installMergedLocked(const SyncReach& s, std::map<std::string, Connection>&& connections, MergedProjects&& merged) {
  s.state<CatalogState>().connections = std::move(connections);
  std::map<std::string, Project> projects;
  std::map<std::string, ProjectJournal> journals;
  for (auto& r : merged.records) journals[r.project->id] = std::move(r.journal);
  for (auto& p : merged.projects) projects[p.id] = std::move(p);
  s.state<ProjectState>().byId = std::move(projects);
  s.state<ProjectState>().journals = std::move(journals);
}

}  // namespace

Err applyCloudStateLocked(const SyncReach& s, const CloudPrivate& next) {
  CloudState& cloud = s.state<CloudState>();
  auto text = encodeCloudPrivate(next);
  if (!text) return encodeFailure();
  if (auto err = storageBlockedLocked(cloud)) {
    wipeString(*text);
    return err;
  }
  bool restoreFailed = false;
  Err committed = commitCloudStateFile(s.services().dataDirectory(), *text, cloudWriter(cloud), restoreFailed, stateNow(cloud));
  wipeString(*text);
  blockAfterFailedRestore(cloud, restoreFailed);
  if (committed) return committed;
  installCloudPrivateLocked(s, next);
  return std::nullopt;
}

Err applyCloudLocked(const SyncReach& s, const CloudSnapshot& merged, const CloudPrivate& next) {
  const CatalogState& catalog = s.state<CatalogState>();
  const std::set<std::string> excluded = localKeyFilePaths(catalog);
  std::map<std::string, Connection> connections = mergedConnections(catalog, merged);
  MergedProjects projects;
  if (auto err = mergedProjects(s.state<ProjectState>(), excluded, merged, projects)) return err;
  std::array<std::string, 3> contents;
  if (auto err = appliedFiles(catalog, connections, projects, next, contents)) return err;
  Err committed = commitCloudFilesLocked(s, contents);
  wipeString(contents[2]);
  if (committed) return committed;
  installMergedLocked(s, std::move(connections), std::move(projects));
  s.services().countLocalSaveLocked();
  installCloudPrivateLocked(s, next);
  return std::nullopt;
}

}  // namespace kv
