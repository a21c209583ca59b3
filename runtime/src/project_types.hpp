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
  std::string ID;
  std::string Kind;          // "server" or "note"
  std::string ConnectionID;  // omitted when empty
  std::string Title;
  std::string Role;
  std::string Notes;
  double X = 0;
  double Y = 0;
  std::string GroupID;              // omitted when empty
  std::vector<HealthCheck> Checks;  // omitted when empty
};

struct ProjectEdge {
  std::string ID;
  std::string From;
  std::string To;
  std::string Label;
};

struct ProjectGroup {
  std::string ID;
  std::string Title;
  std::string Color;  // omitted when empty
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  bool Collapsed = false;
};

struct WorkspaceFile {
  std::string ConnectionID;
  std::string Path;
};

struct ProjectWorkspace {
  std::vector<std::string> ConnectionIDs;
  std::string ActiveConnectionID;  // omitted when empty
  std::string View;                // omitted when empty
  std::string FilePath;            // omitted when empty
  std::vector<WorkspaceFile> Files;
};

struct RunbookParameter {
  std::string Name;
  std::string DefaultValue;
};

struct ProjectRunbook {
  std::string ID;
  std::string Name;
  std::string Description;  // omitted when empty
  std::string Command;
  std::vector<std::string> ConnectionIDs;
  std::vector<RunbookParameter> Parameters;
};

struct Project {
  std::string ID;
  std::string Name;
  std::string Description;
  int64_t Revision = 0;
  std::string UpdatedAt;
  std::vector<ProjectNode> Nodes;
  std::vector<ProjectEdge> Edges;
  // Absent (null) differs from an empty list: a save without them keeps the stored ones.
  std::optional<std::vector<ProjectGroup>> Groups;
  std::optional<ProjectWorkspace> Workspace;  // key omitted when absent
  std::optional<std::vector<ProjectRunbook>> Runbooks;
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
  std::string ID;
  std::string At;
  std::string Actor;  // "human", "mcp" or "system"
  std::string Action;
  std::string Detail;
  int64_t Revision = 0;
  std::string ConnectionID;  // omitted when empty
};

// The journal beside each project; snapshots and activity oldest first.
struct ProjectJournal {
  std::string LastActor;   // "", "human" or "mcp"
  std::string LastAction;  // "", "saved" or "restored"
  std::vector<ProjectSnapshot> Snapshots;
  std::vector<ProjectActivity> Activity;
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
