// projects.json: every project with its journal, written whole through the atomic private write
// before memory changes, read once at start-up.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "src/project_journal.hpp"
#include "src/project_types.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// Every project by id with its journal; guarded by the server's mu.
struct ProjectState {
  std::map<std::string, Project> byId;
  std::map<std::string, ProjectJournal> journals;
};

// Reads projects.json of the data folder into `state` at start-up; a missing file is no projects.
Err loadProjects(ProjectState& state, const std::string& dataDir);
// Writes projects.json of `dataDir` with `list` (in that order) and, per id, the replacement
// journal or the one in memory; then, only after the write, keeps the written journals. Caller
// holds mu.
Err writeProjectJournalsLocked(ProjectState& projects, const std::string& dataDir, const std::vector<Project>& list,
                               const std::map<std::string, ProjectJournal>& replacements);
// Copies of all projects by name, then id. Caller holds mu.
std::vector<Project> projectsLocked(const ProjectState& projects);

inline constexpr size_t kMaxProjects = 50;
inline constexpr size_t kMaxProjectSetBytes = 8u << 20;      // compact JSON of all projects
inline constexpr size_t kMaxProjectsFileBytes = 64u << 20;   // projects.json

// At most 50 projects whose list encodes to at most 8 MiB of compact JSON.
Err projectSetSize(const std::vector<Project>& list);
// The same, given the compact size of each project (none: it cannot be encoded).
Err projectSetSizeOf(const std::vector<std::optional<size_t>>& sizes);

// The text of projects.json: an array indented by two spaces, each element the project's keys
// followed by its journal's. None when it cannot be encoded. Snapshots that carry their stored
// text are not encoded again; keepSnapshotTexts gives every snapshot its text first.
std::optional<std::string> encodeStoredProjects(const std::vector<ProjectJournalRecord>& records);
bool keepSnapshotTexts(std::vector<ProjectJournalRecord>& records);

// One element of projects.json read back.
struct StoredProject {
  Project project;
  ProjectJournal journal;
};
// The elements of projects.json, not yet checked against the project rules. Plain errors with
// the texts of the start-up ("saved projects must be an array", "cannot read saved projects: …").
Result<std::vector<StoredProject>> decodeStoredProjects(std::string_view text);

}  // namespace kv
