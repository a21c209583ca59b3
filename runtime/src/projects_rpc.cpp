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
  // Read by project.restore only, next to `revision`.
  int64_t targetRevision = 0;
  std::string action;
  std::string detail;
  std::string connectionId;
  std::string runbookId;
  // Runbook parameter values by name, read by project.runbook preparation only.
  std::map<std::string, std::string> parameters;
};

// The decoder holds pointers into `p`, so `p` must outlive the decode call. All the keys are
// registered for every method that uses this decoder: a `revision` of the wrong type fails a
// history call too, although that method reads only `id`. Keys left null keep the defaults above.
Err decodeProjectParams(std::string_view raw, ProjectParams& p) {
  Decoder d;
  d.field("id", &p.id).field("revision", &p.revision).field("targetRevision", &p.targetRevision);
  d.field("action", &p.action).field("detail", &p.detail).field("connectionId", &p.connectionId);
  d.field("runbookId", &p.runbookId).field("parameters", &p.parameters);
  return d.decode(raw);
}

// Deletion has its own small set, so the other methods' keys are not registered for it and their
// types are not checked.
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

// An MCP caller gets the index built by projectIndex, other actors the full projects. Starting
// from an array makes the reply [] rather than null when there are no projects.
Result<Json> projectListMethod(ProjectCall& ctx) {
  if (ctx.actor == Actor::Mcp) return projectIndex(ctx.state, ctx.lock);
  Json out = Json::array();
  for (const auto& p : listProjects(ctx.state, ctx.lock)) out.push_back(toJson(p));
  return out;
}

using ProjectSaveCall = ReachCall<ProjectSaveReach>;

// The reply is made from the saved project, not from the `p` that was sent, and goes through
// projectForActor first. Encoding `*saved` directly would put private fields into an agent's
// reply. `*saved` is moved from there, so don't read it afterwards.
Result<Json> projectUpsertMethod(ProjectSaveCall& ctx, const Project& p) {
  auto saved = upsertProjectAs(ctx.reach, ctx.actor, "saved", p);
  if (!saved) return saved.error();
  return toJson(projectForActor(ctx.reach, std::move(*saved), ctx.actor));
}

// The error type is an optional, so a value in it means failure; only an empty one leads to the ok
// reply.
Result<Json> projectDeleteMethod(ProjectCall& ctx, const RevisionParams& p) {
  if (auto err = deleteProject(ctx.state, ctx.lock, ctx.services, p.id, p.revision)) return *err;
  return Json{{"ok", true}};
}

Result<Json> projectHistoryMethod(ProjectCall& ctx, const ProjectParams& p) {
  return projectHistory(ctx.state, ctx.lock, p.id);
}

// Both revisions are plain int64_t, so swapping them would still compile; keep `revision` before
// `targetRevision`. The reply is filtered for the actor as after a save.
Result<Json> projectRestoreMethod(ProjectSaveCall& ctx, const ProjectParams& p) {
  auto restored = restoreProject(ctx.reach, p.id, p.revision, p.targetRevision, ctx.actor);
  if (!restored) return restored.error();
  return toJson(projectForActor(ctx.reach, std::move(*restored), ctx.actor));
}

Result<Json> projectActivityMethod(ProjectCall& ctx, const ProjectParams& p) {
  return projectActivity(ctx.state, ctx.lock, p.id);
}

// The actor comes from the call context and is not among the decoded keys, so a caller can't set
// it through the parameters. The id, action, detail and connection are all strings in a row, and
// the compiler won't notice a changed order.
Result<Json> projectActivityAppendMethod(ProjectCall& ctx, const ProjectParams& p) {
  auto entry =
      appendProjectActivity(ctx.state, ctx.lock, ctx.services, p.id, p.action, p.detail, p.connectionId, ctx.actor);
  if (!entry) return entry.error();
  return toJson(*entry);
}

Result<Json> projectContextMethod(ReachCall<ProjectContextReach>& ctx, const ProjectParams& p) {
  return projectContext(ctx.reach, p.id, ctx.actor);
}

// The values reach prepareProjectRunbook as sent; nothing here compares them with the runbook's
// declared parameters.
Result<Json> projectRunbookPrepareMethod(ProjectCall& ctx, const ProjectParams& p) {
  return prepareProjectRunbook(ctx.state, ctx.lock, p.id, p.runbookId, p.parameters, ctx.actor);
}

// A save reaches the catalogue beside the projects: it names only catalogued servers, and an
// agent's save keeps the stored private fields (the catalogue's key paths among them) that its
// reply leaves out; a restore saves as a save does.
const MethodRow kRows[] = {
    {method::kProjectList, familyRow<ProjectState, projectListMethod>},
    {method::kProjectUpsert, reachRow<ProjectSaveReach, withParams<decodeProject, projectUpsertMethod>>},
    {method::kProjectDelete, familyRow<ProjectState, withParams<decodeRevisionParams, projectDeleteMethod>>},
    {method::kProjectContext, reachRow<ProjectContextReach, withParams<decodeProjectParams, projectContextMethod>>},
    {method::kProjectHistory, familyRow<ProjectState, withParams<decodeProjectParams, projectHistoryMethod>>},
    {method::kProjectRestore, reachRow<ProjectSaveReach, withParams<decodeProjectParams, projectRestoreMethod>>},
    {method::kProjectActivity, familyRow<ProjectState, withParams<decodeProjectParams, projectActivityMethod>>},
    {method::kProjectActivityAppend,
     familyRow<ProjectState, withParams<decodeProjectParams, projectActivityAppendMethod>>},
    {method::kProjectRunbookPrepare,
     familyRow<ProjectState, withParams<decodeProjectParams, projectRunbookPrepareMethod>>},
};
}  // namespace

// The span points into kRows, which has static storage, so it stays valid after the return.
std::span<const MethodRow> projectMethods() { return kRows; }

}  // namespace kv
