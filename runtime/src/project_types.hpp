// The project canvas and its journal as records: what project.upsert takes, what projects.json
// holds, and their JSON forms (keys in the order below; lists written [] except where noted).
#pragma once

#include "base/errors.hpp"
#include "src/validation.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv {

class JsonWriter;

struct ProjectNode {
  std::string id;
  std::string kind;          // "server" or "note"
  std::string connectionId;  // omitted when empty
  std::string title;
  std::string role;
  std::string notes;
  double x = 0;
  double y = 0;
  std::string groupId;              // omitted when empty
  std::vector<HealthCheck> checks;  // omitted when empty
};

struct ProjectEdge {
  std::string id;
  std::string from;
  std::string to;
  std::string label;
};

struct ProjectGroup {
  std::string id;
  std::string title;
  std::string color;  // omitted when empty
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool collapsed = false;
};

struct WorkspaceFile {
  std::string connectionId;
  std::string path;
};

struct ProjectWorkspace {
  std::vector<std::string> connectionIds;
  std::string activeConnectionId;  // omitted when empty
  std::string view;                // omitted when empty
  std::string filePath;            // omitted when empty
  std::vector<WorkspaceFile> files;
};

struct RunbookParameter {
  std::string name;
  std::string defaultValue;
};

struct ProjectRunbook {
  std::string id;
  std::string name;
  std::string description;  // omitted when empty
  std::string command;
  std::vector<std::string> connectionIds;
  std::vector<RunbookParameter> parameters;
};

struct Project {
  std::string id;
  std::string name;
  std::string description;
  int64_t revision = 0;
  std::string updatedAt;
  std::vector<ProjectNode> nodes;
  std::vector<ProjectEdge> edges;
  // Absent (null) differs from an empty list: a save without them keeps the stored ones.
  std::optional<std::vector<ProjectGroup>> groups;
  std::optional<ProjectWorkspace> workspace;  // key omitted when absent
  std::optional<std::vector<ProjectRunbook>> runbooks;
};

// An earlier version that a save replaced.
struct ProjectSnapshot {
  Project project;
  std::string actor;   // who had produced that version
  std::string action;  // "saved" or "restored"
  // Compact JSON size of this snapshot once measured (0: not yet). A snapshot is history and never
  // changes after it is made, so the size is measured once; whoever builds one anew leaves it 0.
  size_t compactBytes = 0;
  // Its text in projects.json (indented, as a value at the top level) once encoded; kept for the
  // same reason.
  std::shared_ptr<const std::string> storedText{};
};

struct ProjectActivity {
  std::string id;
  std::string at;
  std::string actor;  // "human", "mcp" or "system"
  std::string action;
  std::string detail;
  int64_t revision = 0;
  std::string connectionId;  // omitted when empty
};

// The journal beside each project; snapshots and activity oldest first.
struct ProjectJournal {
  std::string lastActor;   // "", "human" or "mcp"
  std::string lastAction;  // "", "saved" or "restored"
  std::vector<ProjectSnapshot> snapshots;
  std::vector<ProjectActivity> activity;
};

// A deep copy: absent groups and runbooks stay absent, empty ones stay empty.
Project cloneProject(const Project& p);

Json toJson(const HealthCheck& c);
Json toJson(const Project& p);
Json toJson(const ProjectActivity& a);
// The same texts as encoding toJson's value, written without building it: compact (indent -1)
// or indented, the value standing at nesting `depth`; false when a number is not finite.
bool appendProjectJSON(std::string& out, const Project& p, int indent = -1, int depth = 0);
bool appendActivityJSON(std::string& out, const ProjectActivity& a, int indent = -1, int depth = 0);
// The same into a writer that larger records use; the members alone go into an object it opened.
void writeProjectJSON(JsonWriter& w, const Project& p);
void writeProjectMembers(JsonWriter& w, const Project& p);
void writeActivityJSON(JsonWriter& w, const ProjectActivity& a);
// The journal's own keys, each omitted when empty ({} for an empty journal).
Json toJson(const ProjectJournal& j);

// A project from a JSON object (project.upsert's params, a snapshot, a saved element). Keys match
// exactly, else case-insensitively; null keeps the default; a value of the wrong type fails with
// INVALID_PARAMS "Invalid request parameters".
Err decodeProject(std::string_view raw, Project& out);
Err decodeProjectValue(const Json& v, Project& out);
// The journal keys of a saved element.
Err decodeProjectJournalValue(const Json& v, ProjectJournal& out);

}  // namespace kv
