// The project canvas and its journal as records: what project.upsert takes, what projects.json
// holds, and their JSON forms (record_codec.hpp: keys in the order of each field list below).
#pragma once

#include "base/errors.hpp"
#include "src/record_fields.hpp"
#include "src/validation.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kv {

class JsonWriter;

inline constexpr int64_t kMaxProjectRevision = 9007199254740991;  // 2^53 - 1

// Every field of a project and of its parts travels to the cloud service; what is private there is
// a matter of values (project_cloud_form.hpp), not of fields.
constexpr FieldRule kCloudField{.cloud = true};
constexpr FieldRule kCloudFieldOmitEmpty{.omitEmpty = true, .cloud = true};

struct ProjectNode {
  std::string id;
  std::string kind;          // "server" or "note"
  std::string connectionId;
  std::string title;
  std::string role;
  std::string notes;
  double x = 0;
  double y = 0;
  std::string groupId;
  std::vector<HealthCheck> checks;
};
constexpr auto recordFields(const ProjectNode*) {
  using N = ProjectNode;
  return std::tuple{RecordField{"id", &N::id, kCloudField},
                    RecordField{"kind", &N::kind, kCloudField},
                    RecordField{"connectionId", &N::connectionId, kCloudFieldOmitEmpty},
                    RecordField{"title", &N::title, kCloudField},
                    RecordField{"role", &N::role, kCloudField},
                    RecordField{"notes", &N::notes, kCloudField},
                    RecordField{"x", &N::x, kCloudField},
                    RecordField{"y", &N::y, kCloudField},
                    RecordField{"groupId", &N::groupId, kCloudFieldOmitEmpty},
                    RecordField{"checks", &N::checks, kCloudFieldOmitEmpty}};
}

struct ProjectEdge {
  std::string id;
  std::string from;
  std::string to;
  std::string label;
};
constexpr auto recordFields(const ProjectEdge*) {
  using E = ProjectEdge;
  return std::tuple{RecordField{"id", &E::id, kCloudField}, RecordField{"from", &E::from, kCloudField},
                    RecordField{"to", &E::to, kCloudField}, RecordField{"label", &E::label, kCloudField}};
}

struct ProjectGroup {
  std::string id;
  std::string title;
  std::string color;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool collapsed = false;
};
constexpr auto recordFields(const ProjectGroup*) {
  using G = ProjectGroup;
  return std::tuple{RecordField{"id", &G::id, kCloudField},
                    RecordField{"title", &G::title, kCloudField},
                    RecordField{"color", &G::color, kCloudFieldOmitEmpty},
                    RecordField{"x", &G::x, kCloudField},
                    RecordField{"y", &G::y, kCloudField},
                    RecordField{"width", &G::width, kCloudField},
                    RecordField{"height", &G::height, kCloudField},
                    RecordField{"collapsed", &G::collapsed, kCloudField}};
}

struct WorkspaceFile {
  std::string connectionId;
  std::string path;
};
constexpr auto recordFields(const WorkspaceFile*) {
  return std::tuple{RecordField{"connectionId", &WorkspaceFile::connectionId, kCloudField},
                    RecordField{"path", &WorkspaceFile::path, kCloudField}};
}

struct ProjectWorkspace {
  std::vector<std::string> connectionIds;
  std::string activeConnectionId;
  std::string view;
  std::string filePath;
  std::vector<WorkspaceFile> files;
};
constexpr auto recordFields(const ProjectWorkspace*) {
  using W = ProjectWorkspace;
  return std::tuple{RecordField{"connectionIds", &W::connectionIds, kCloudField},
                    RecordField{"activeConnectionId", &W::activeConnectionId, kCloudFieldOmitEmpty},
                    RecordField{"view", &W::view, kCloudFieldOmitEmpty},
                    RecordField{"filePath", &W::filePath, kCloudFieldOmitEmpty},
                    RecordField{"files", &W::files, kCloudField}};
}

struct RunbookParameter {
  std::string name;
  std::string defaultValue;
};
constexpr auto recordFields(const RunbookParameter*) {
  return std::tuple{RecordField{"name", &RunbookParameter::name, kCloudField},
                    RecordField{"defaultValue", &RunbookParameter::defaultValue, kCloudField}};
}

struct ProjectRunbook {
  std::string id;
  std::string name;
  std::string description;
  std::string command;
  std::vector<std::string> connectionIds;
  std::vector<RunbookParameter> parameters;
};
constexpr auto recordFields(const ProjectRunbook*) {
  using R = ProjectRunbook;
  return std::tuple{RecordField{"id", &R::id, kCloudField},
                    RecordField{"name", &R::name, kCloudField},
                    RecordField{"description", &R::description, kCloudFieldOmitEmpty},
                    RecordField{"command", &R::command, kCloudField},
                    RecordField{"connectionIds", &R::connectionIds, kCloudField},
                    RecordField{"parameters", &R::parameters, kCloudField}};
}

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
  std::optional<ProjectWorkspace> workspace;
  std::optional<std::vector<ProjectRunbook>> runbooks;
};
// The revision is checked on cloud copies; their cloud form fixes it and the time stamp
// (cloud_snapshot.hpp).
constexpr auto recordFields(const Project*) {
  using P = Project;
  return std::tuple{RecordField{"id", &P::id, kCloudField},
                    RecordField{"name", &P::name, kCloudField},
                    RecordField{"description", &P::description, kCloudField},
                    RecordField{"revision", &P::revision, {.cloud = true, .limit = cloudRange(0, kMaxProjectRevision)}},
                    RecordField{"updatedAt", &P::updatedAt, kCloudField},
                    RecordField{"nodes", &P::nodes, kCloudField},
                    RecordField{"edges", &P::edges, kCloudField},
                    RecordField{"groups", &P::groups, kCloudField},
                    RecordField{"workspace", &P::workspace, kCloudFieldOmitEmpty},
                    RecordField{"runbooks", &P::runbooks, kCloudField}};
}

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
constexpr auto recordFields(const ProjectSnapshot*) {
  using S = ProjectSnapshot;
  return std::tuple{RecordField{"project", &S::project}, RecordField{"actor", &S::actor},
                    RecordField{"action", &S::action}};
}

struct ProjectActivity {
  std::string id;
  std::string at;
  std::string actor;  // "human", "mcp" or "system"
  std::string action;
  std::string detail;
  int64_t revision = 0;
  std::string connectionId;
};
// The journal stays on this machine.
constexpr auto recordFields(const ProjectActivity*) {
  using A = ProjectActivity;
  return std::tuple{RecordField{"id", &A::id},         RecordField{"at", &A::at},
                    RecordField{"actor", &A::actor},   RecordField{"action", &A::action},
                    RecordField{"detail", &A::detail}, RecordField{"revision", &A::revision},
                    RecordField{"connectionId", &A::connectionId, {.omitEmpty = true}}};
}

// The journal beside each project; snapshots and activity oldest first.
struct ProjectJournal {
  std::string lastActor;   // "", "human" or "mcp"
  std::string lastAction;  // "", "saved" or "restored"
  std::vector<ProjectSnapshot> snapshots;
  std::vector<ProjectActivity> activity;
};
constexpr auto recordFields(const ProjectJournal*) {
  using J = ProjectJournal;
  constexpr FieldRule omitEmpty{.omitEmpty = true};
  return std::tuple{RecordField{"lastActor", &J::lastActor, omitEmpty},
                    RecordField{"lastAction", &J::lastAction, omitEmpty},
                    RecordField{"history", &J::snapshots, omitEmpty},
                    RecordField{"activity", &J::activity, omitEmpty}};
}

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
