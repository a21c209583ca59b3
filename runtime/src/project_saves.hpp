// Saving, listing and deleting projects: the store's rules under the server's mu, with the
// catalogue's and the cloud's say (project_saves.cpp).
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "src/method_rows.hpp"
#include "src/project_journal.hpp"
#include "src/project_types.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kv {

// Writes projects.json with `list` (in that order) and, per id, the replacement journal or the
// one in memory; then, only after the write, keeps the written journals. Refused while a local
// cloud save is interrupted. Caller holds mu.
Err persistProjectJournalsLocked(ProjectState& projects, const CallServices& services, const std::vector<Project>& list,
                                 const std::map<std::string, ProjectJournal>& replacements);
// Copies of all projects by name, then id; takes mu, the lock that guards them.
std::vector<Project> listProjects(const ProjectState& projects, std::mutex& mu);
// One summary per project (ids, names, revision and counts), for the agent's list. Takes mu.
Json projectIndex(const ProjectState& projects, std::mutex& mu);
// What a save of a new revision keeps of the stored record: the lists it left out (groups,
// workspace, runbooks), and for an agent's save the private values it could not read
// (preserveLocalFieldsForAgent; `excluded`: the local key files' paths). A field of the record that
// is not in the agent's argument shape must be kept here, or an agent's save erases it
// (unit_project_agent_fields_test.cpp checks every field).
Project keepStoredFields(const std::set<std::string>& excluded, const Project& stored, Project incoming, Actor actor);
// What a save reaches: the projects and the catalogue, which decides which server nodes a save may
// name and keeps the key paths an agent's save leaves out; both under the server's mu.
using ProjectSaveReach = Reach<CatalogState, ProjectState>;
// Saves a new project (id empty, revision 0) or a new revision of a stored one, journalled as
// `action` ("saved" or "restored") by `actor`. Takes mu.
Result<Project> upsertProjectAs(const ProjectSaveReach& reach, Actor actor, const std::string& action,
                                const Project& incoming);
// Deletes the project at that revision with its journal. Takes mu.
Err deleteProject(ProjectState& projects, std::mutex& mu, const CallServices& services, const std::string& id,
                  int64_t revision);

}  // namespace kv
