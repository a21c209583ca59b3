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

Result<Json> projectListMethod(ServerCall& ctx) {
  if (ctx.actor == Actor::Mcp) return projectIndex(ctx.server);
  Json out = Json::array();
  for (const auto& p : listProjects(ctx.server)) out.push_back(toJson(p));
  return out;
}

Result<Json> projectUpsertMethod(ServerCall& ctx) {
  Project p;
  if (auto err = decodeProject(ctx.params, p)) return *err;
  auto saved = upsertProjectAs(ctx.server, ctx.actor, "saved", p);
  if (!saved) return saved.error();
  return toJson(projectForActor(ctx.server, std::move(*saved), ctx.actor));
}

Result<Json> projectDeleteMethod(ServerCall& ctx) {
  RevisionParams p;
  if (auto err = decodeRevisionParams(ctx.params, p)) return *err;
  if (auto err = deleteProject(ctx.server, p.id, p.revision)) return *err;
  return Json{{"ok", true}};
}

Result<Json> projectHistoryMethod(ServerCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  return projectHistory(ctx.server, p.id);
}

Result<Json> projectRestoreMethod(ServerCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  auto restored = restoreProject(ctx.server, p.id, p.revision, p.targetRevision, ctx.actor);
  if (!restored) return restored.error();
  return toJson(projectForActor(ctx.server, std::move(*restored), ctx.actor));
}

Result<Json> projectActivityMethod(ServerCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  return projectActivity(ctx.server, p.id);
}

Result<Json> projectActivityAppendMethod(ServerCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  auto entry = appendProjectActivity(ctx.server, p.id, p.action, p.detail, p.connectionId, ctx.actor);
  if (!entry) return entry.error();
  return toJson(*entry);
}

Result<Json> projectContextMethod(ServerCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  return projectContext(ctx.server, p.id, ctx.actor);
}

Result<Json> projectRunbookPrepareMethod(ServerCall& ctx) {
  ProjectParams p;
  if (auto err = decodeProjectParams(ctx.params, p)) return *err;
  return prepareProjectRunbook(ctx.server, p.id, p.runbookId, p.parameters, ctx.actor);
}

const MethodRow kRows[] = {
    {method::kProjectList, serverRow<projectListMethod>},
    {method::kProjectUpsert, serverRow<projectUpsertMethod>},
    {method::kProjectDelete, serverRow<projectDeleteMethod>},
    {method::kProjectContext, serverRow<projectContextMethod>},
    {method::kProjectHistory, serverRow<projectHistoryMethod>},
    {method::kProjectRestore, serverRow<projectRestoreMethod>},
    {method::kProjectActivity, serverRow<projectActivityMethod>},
    {method::kProjectActivityAppend, serverRow<projectActivityAppendMethod>},
    {method::kProjectRunbookPrepare, serverRow<projectRunbookPrepareMethod>},
};
}  // namespace

std::span<const MethodRow> projectMethods() { return kRows; }

}  // namespace kv
