// Each project's journal: the versions its saves replaced (newest 20, at most 4 MiB) and its
// activity feed (newest 100); all journals together are kept within a 16 MiB budget.
#pragma once

#include "base/errors.hpp"
#include "src/project_types.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kv {

inline constexpr size_t kMaxProjectSnapshots = 20;
inline constexpr size_t kMaxProjectActivity = 100;
inline constexpr size_t kMaxActivityActionBytes = 64;
inline constexpr size_t kMaxActivityDetailBytes = 4096;
inline constexpr size_t kMaxJournalBytes = 4u << 20;          // one journal, compact JSON
inline constexpr size_t kProjectJournalBudget = 16u << 20;    // all journals, compact JSON

// A new entry with a fresh "activity_" id, stamped now.
ProjectActivity newProjectActivity(int64_t revision, const std::string& actor, const std::string& action,
                                   const std::string& detail, const std::string& connectionId);

// Who produced the project's current version and how: the journal's own fields, where empty the
// newest "saved"/"restored" activity of that revision, else "human" and "saved".
std::pair<std::string, std::string> currentAuthor(const ProjectJournal& j, int64_t revision);

// The journal within its own bounds: the newest 20 snapshots and 100 entries, then oldest
// snapshots dropped while its compact JSON exceeds 4 MiB (activity never goes for size).
ProjectJournal boundProjectJournal(ProjectJournal j);

// One project with its journal, as written to projects.json.
struct ProjectJournalRecord {
  const Project* project;
  ProjectJournal journal;
};

// Shortens the journals until all of them together fit `budget` bytes of compact JSON: first the
// snapshot saved earliest across all projects, and only when no snapshot is left the earliest
// activity entry; ties go to the record earlier in the list.
void pruneProjectJournalRecords(std::vector<ProjectJournalRecord>& records, size_t budget);

// None, or a plain error naming the first broken rule of a journal read from projects.json.
Err validateProjectJournal(const ProjectJournal& j, const Project& p);

// Compact JSON size of a journal ({} counts its two bytes).
size_t journalBytes(const ProjectJournal& j);

}  // namespace kv
