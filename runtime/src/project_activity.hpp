// Events about servers in the projects that hold them, and the rest of a journal seen from outside.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "src/method_rows.hpp"
#include "src/project_journal.hpp"
#include "src/project_saves.hpp"
#include "src/project_types.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kv {

// An event about a server, recorded in every project that holds it. Callers go on whatever it
// returns. recordActivity takes the projects' lock (the server's mu); the Locked form expects the
// caller to hold it. An actor other than "human" or "mcp" is recorded as "system".
Err recordActivity(const Reach<ProjectState>& projects, const std::string& connectionId, const std::string& action,
                   const std::string& detail, std::string_view actor);
Err recordActivityLocked(const Reach<ProjectState>& projects, const std::string& connectionId,
                         const std::string& action, const std::string& detail, Actor actor);

// A project's activity, newest first. Takes mu, the lock that guards the projects.
Result<Json> projectActivity(const ProjectState& projects, std::mutex& mu, const std::string& id);
// A comment (no action) or an event written by a caller, about the project or one of its servers.
// Takes mu.
Result<ProjectActivity> appendProjectActivity(ProjectState& projects, std::mutex& mu, const CallServices& services,
                                              const std::string& id, const std::string& action,
                                              const std::string& detail, const std::string& connectionId, Actor actor);
// The current revision and the kept snapshots, newest first. Takes mu.
Result<Json> projectHistory(const ProjectState& projects, std::mutex& mu, const std::string& id);
// Saves the project at `revision` again with the content of `targetRevision`, journalled as
// "restored". Takes mu.
Result<Project> restoreProject(const ProjectSaveReach& reach, const std::string& id, int64_t revision,
                               int64_t targetRevision, Actor actor);

}  // namespace kv
