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
  const std::set<std::string> excluded = localKeyFilePaths(s.state<CatalogState>());
  auto& connections = s.state<CatalogState>().connections;
  auto& projects = s.state<ProjectState>().byId;
  auto& projectJournals = s.state<ProjectState>().journals;
  static const std::set<std::string> kNone;

  std::map<std::string, Connection> newConnections;
  for (const auto& c : merged.connections) {
    Connection n = cloudConnection(c);
    if (auto it = connections.find(c.id); it != connections.end()) n.keyPath = it->second.keyPath;
    newConnections[n.id] = std::move(n);
  }

  std::vector<Project> newProjects;
  std::vector<ProjectJournal> journals;
  newProjects.reserve(merged.projects.size());
  journals.reserve(merged.projects.size());
  for (const Project& incoming : merged.projects) {
    auto local = projects.find(incoming.id);
    const bool known = local != projects.end();
    ProjectJournal journal;
    if (auto j = projectJournals.find(incoming.id); j != projectJournals.end()) journal = j->second;
    Project result;
    if (known && canonicalJSON(cloudProject(excluded, local->second)) == canonicalJSON(cloudProject(kNone, incoming))) {
      result = local->second;
    } else {
      const Project& old = known ? local->second : Project{};
      result = preserveCloudLocalFields(excluded, old, incoming);
      const int64_t localRevision = known ? old.revision : 0;
      if (localRevision >= kMaxProjectRevision)
        return RPCError{code::LIMIT_EXCEEDED, kMsgProjectRevisionLimit, {}};
      result.revision = localRevision + 1;
      result.updatedAt = nowNano();
      if (known) {
        auto [actor, action] = currentAuthor(journal, old.revision);
        journal.snapshots.push_back({cloneProject(old), actor, action});
      }
      journal.lastActor = "human";
      journal.lastAction = "saved";
      journal.activity.push_back(newProjectActivity(result.revision, "human", "cloud.sync", result.name, ""));
    }
    if (validateProject(result))
      return cloudFailure(code::CLOUD_INVALID_DATA, "Synchronized project could not be preserved locally");
    newProjects.push_back(std::move(result));
    journals.push_back(boundProjectJournal(std::move(journal)));
  }
  std::vector<ProjectJournalRecord> records;
  records.reserve(newProjects.size());
  for (size_t i = 0; i < newProjects.size(); ++i) records.push_back({&newProjects[i], std::move(journals[i])});
  pruneProjectJournalRecords(records, kProjectJournalBudget);
  if (auto err = projectSetSize(newProjects)) return err;

  Json catalog = Json::object();
  catalog["connections"] = Json::array();
  catalog["keys"] = Json::array();
  for (const auto& [id, c] : newConnections) catalog["connections"].push_back(toJson(c));
  for (const auto& [id, k] : s.state<CatalogState>().keys) catalog["keys"].push_back(toJson(k));
  auto catalogText = encodeJSONIndented(catalog);
  if (!catalogText || !keepSnapshotTexts(records)) return encodeFailure();
  auto projectsText = encodeStoredProjects(records);
  if (!projectsText) return encodeFailure();
  if (projectsText->size() > kMaxProjectsFileBytes)
    return RPCError{code::LIMIT_EXCEEDED, kMsgProjectHistoryStorageLimit, {}};
  auto cloudText = encodeCloudPrivate(next);
  if (!cloudText) return encodeFailure();
  std::array<std::string, 3> contents = {std::move(*catalogText), std::move(*projectsText), std::move(*cloudText)};
  Err committed = commitCloudFilesLocked(s, contents);
  wipeString(contents[2]);
  if (committed) return committed;

  connections = std::move(newConnections);
  std::map<std::string, Project> installed;
  std::map<std::string, ProjectJournal> installedJournals;
  for (auto& r : records) installedJournals[r.project->id] = std::move(r.journal);
  for (auto& p : newProjects) installed[p.id] = std::move(p);
  projects = std::move(installed);
  projectJournals = std::move(installedJournals);
  s.services().countLocalSaveLocked();
  installCloudPrivateLocked(s, next);
  return std::nullopt;
}

}  // namespace kv
