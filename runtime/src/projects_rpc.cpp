// The project.* methods: parameters decoded here, the work done by the store and the journals.
#include "src/projects_rpc.hpp"

#include "base/json.hpp"
#include "src/method_rows.hpp"
#include "src/project_activity.hpp"
#include "src/project_context.hpp"
#include "src/project_runbook.hpp"
#include "src/project_saves.hpp"
#include "src/project_store.hpp"

#include <map>

namespace kv {
namespace {

// The parameters shared by the project methods; each method reads only its own keys.
struct ProjectParams {
  std::string id;
  int64_t revision = 0;
  int64_t targetRevision = 0;
  std::string action;
  std::string detail;
  std::string connectionId;
  std::string runbookId;
  std::map<std::string, std::string> parameters;
};

Err decodeProjectParams(std::string_view raw, ProjectParams& p) {
  Decoder d;
  d.field("id", &p.id).field("revision", &p.revision).field("targetRevision", &p.targetRevision);
  d.field("action", &p.action).field("detail", &p.detail).field("connectionId", &p.connectionId);
  d.field("runbookId", &p.runbookId).field("parameters", &p.parameters);
  return d.decode(raw);
}

struct RevisionParams {
  std::string id;
  int64_t revision = 0;
};

Err decodeRevisionParams(std::string_view raw, RevisionParams& p) {
  Decoder d;
  d.field("id", &p.id).field("revision", &p.revision);
  return d.decode(raw);
}

using ProjectCall = FamilyCall<ProjectState>;

Result<Json> projectListMethod(ProjectCall& ctx) {
  if (ctx.actor == Actor::Mcp) return projectIndex(ctx.state, ctx.lock);
  Json out = Json::array();
  for (const auto& p : listProjects(ctx.state, ctx.lock)) out.push_back(toJson(p));
  return out;
}

Result<Json> projectUpsertMethod(ServerCall& ctx) {
  Project p;
  if (auto err = decodeProject(ctx.params, p)) return *err;
  auto saved = upsertProjectAs(ctx.server, ctx.actor, "saved", p);
  if (!saved) return saved.error();
  return toJson(projectForActor(ctx.server, std::move(*saved), ctx.actor));
}

Result<Json> projectDeleteMethod(ProjectCall& ctx) {
  RevisionParams p;
  if (auto err = decodeRevisionParams(ctx.params, p)) return *err;
  if (auto err = deleteProject(ctx.state, ctx.lock, ctx.services, p.id, p.revision)) return *err;
  return Json{{"ok", true}};
}

Result<Json> projectHistoryMethod(ProjectCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  return projectHistory(ctx.state, ctx.lock, p.id);
}

Result<Json> projectRestoreMethod(ServerCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  auto restored = restoreProject(ctx.server, p.id, p.revision, p.targetRevision, ctx.actor);
  if (!restored) return restored.error();
  return toJson(projectForActor(ctx.server, std::move(*restored), ctx.actor));
}

Result<Json> projectActivityMethod(ProjectCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  return projectActivity(ctx.state, ctx.lock, p.id);
}

Result<Json> projectActivityAppendMethod(ProjectCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  auto entry =
      appendProjectActivity(ctx.state, ctx.lock, ctx.services, p.id, p.action, p.detail, p.connectionId, ctx.actor);
  if (!entry) return entry.error();
  return toJson(*entry);
}

Result<Json> projectContextMethod(ServerCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  return projectContext(ctx.server, p.id, ctx.actor);
}

Result<Json> projectRunbookPrepareMethod(ProjectCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  return prepareProjectRunbook(ctx.state, ctx.lock, p.id, p.runbookId, p.parameters, ctx.actor);
}

const MethodRow kRows[] = {
    {method::kProjectList, familyRow<ProjectState, projectListMethod>},
    // Crosses into the catalogue: a save names only catalogued servers, and an agent's save keeps
    // the stored private fields (the catalogue's key paths among them) that its reply leaves out.
    {method::kProjectUpsert, serverRow<projectUpsertMethod>},
    {method::kProjectDelete, familyRow<ProjectState, projectDeleteMethod>},
    // Crosses into the catalogue, the session table and the file workspace: the project's servers,
    // their sessions and their pins, in one reply.
    {method::kProjectContext, serverRow<projectContextMethod>},
    {method::kProjectHistory, familyRow<ProjectState, projectHistoryMethod>},
    // Crosses into the catalogue: the restored version is saved as project.upsert saves, and an
    // agent's reply leaves out the catalogue's key paths.
    {method::kProjectRestore, serverRow<projectRestoreMethod>},
    {method::kProjectActivity, familyRow<ProjectState, projectActivityMethod>},
    {method::kProjectActivityAppend, familyRow<ProjectState, projectActivityAppendMethod>},
    {method::kProjectRunbookPrepare, familyRow<ProjectState, projectRunbookPrepareMethod>},
};
}  // namespace

std::span<const MethodRow> projectMethods() { return kRows; }

}  // namespace kv
