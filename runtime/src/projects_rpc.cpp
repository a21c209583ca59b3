// The project.* methods: parameters decoded here, the work done by the store and the journals.
#include "base/json.hpp"
#include "src/server.hpp"
#include "src/method_adapters.hpp"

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

}  // namespace

Result<Json> Server::projectListMethod(const MethodCall& ctx, std::string_view) {
  if (ctx.actor == Actor::Mcp) return projectIndex();
  Json out = Json::array();
  for (const auto& p : listProjects()) out.push_back(toJson(p));
  return out;
}

Result<Json> Server::projectUpsertMethod(const MethodCall& ctx, std::string_view raw) {
  Project p;
  if (auto err = decodeProject(raw, p)) return *err;
  auto saved = upsertProjectAs(ctx.actor, "saved", p);
  if (!saved) return saved.error();
  return toJson(projectForActor(std::move(*saved), ctx.actor));
}

Result<Json> Server::projectDeleteMethod(const MethodCall&, std::string_view raw) {
  RevisionParams p;
  if (auto err = decodeRevisionParams(raw, p)) return *err;
  if (auto err = deleteProject(p.id, p.revision)) return *err;
  return Json{{"ok", true}};
}

Result<Json> Server::projectHistoryMethod(const MethodCall&, std::string_view raw) {
  ProjectParams p;
  if (auto err = decodeProjectParams(raw, p)) return *err;
  return projectHistory(p.id);
}

Result<Json> Server::projectRestoreMethod(const MethodCall& ctx, std::string_view raw) {
  ProjectParams p;
  if (auto err = decodeProjectParams(raw, p)) return *err;
  auto restored = restoreProject(p.id, p.revision, p.targetRevision, ctx.actor);
  if (!restored) return restored.error();
  return toJson(projectForActor(std::move(*restored), ctx.actor));
}

Result<Json> Server::projectActivityMethod(const MethodCall&, std::string_view raw) {
  ProjectParams p;
  if (auto err = decodeProjectParams(raw, p)) return *err;
  return projectActivity(p.id);
}

Result<Json> Server::projectActivityAppendMethod(const MethodCall& ctx, std::string_view raw) {
  ProjectParams p;
  if (auto err = decodeProjectParams(raw, p)) return *err;
  auto entry = appendProjectActivity(p.id, p.action, p.detail, p.connectionId, ctx.actor);
  if (!entry) return entry.error();
  return toJson(*entry);
}

Result<Json> Server::projectContextMethod(const MethodCall& ctx, std::string_view raw) {
  ProjectParams p;
  if (auto err = decodeProjectParams(raw, p)) return *err;
  return projectContext(p.id, ctx.actor);
}

Result<Json> Server::projectRunbookPrepareMethod(const MethodCall& ctx, std::string_view raw) {
  ProjectParams p;
  if (auto err = decodeProjectParams(raw, p)) return *err;
  return prepareProjectRunbook(p.id, p.runbookId, p.parameters, ctx.actor);
}

namespace {
const MethodRow kRows[] = {
    {method::kProjectList, plainMember<&Server::projectListMethod>},
    {method::kProjectUpsert, plainMember<&Server::projectUpsertMethod>},
    {method::kProjectDelete, plainMember<&Server::projectDeleteMethod>},
    {method::kProjectContext, plainMember<&Server::projectContextMethod>},
    {method::kProjectHistory, plainMember<&Server::projectHistoryMethod>},
    {method::kProjectRestore, plainMember<&Server::projectRestoreMethod>},
    {method::kProjectActivity, plainMember<&Server::projectActivityMethod>},
    {method::kProjectActivityAppend, plainMember<&Server::projectActivityAppendMethod>},
    {method::kProjectRunbookPrepare, plainMember<&Server::projectRunbookPrepareMethod>},
};
}  // namespace

std::span<const MethodRow> projectMethods() { return kRows; }

}  // namespace kv
