/*
 * Builds, for each tool, the rule by which a runtime answer is cut down to what may be published.
 * A rule holds either an allow-list, which filters the JSON while it is read and writes the kept
 * members straight out, or a shape, against which the fully parsed value is cleaned. safeResult
 * looks at the allow-list first and at the form after it, so the helpers below fill the two
 * pointers and the form together. Each call builds a fresh rule, and no state is kept between
 * calls. In an allow-list rule a member that is not named is checked as JSON and dropped.
 */
#include "cmd/kestrelvane-mcp/result_rules.hpp"

#include "cmd/kestrelvane-mcp/shapes.hpp"

namespace kv::mcp {
namespace {

// Every required name must also be among the kinds: AllowList stores the index found for it, and
// filterObject uses that index without a check. A list with status values needs a member `status`
// for the same reason. The kinds pass through a sorted map, so members are published in byte
// order, however they are ordered here; the required names keep their order, which decides the
// refusal reported first.
ResultRule allowed(ResultRule::Form form, AllowList list) {
  return {form, std::make_shared<const AllowList>(std::move(list)), nullptr};
}

// The null allow-list selects the path: safeCoreResult returns nullopt with nothing read, and
// safeResult parses the whole value before the shape is applied.
ResultRule shaped(ShapePtr shape) { return {ResultRule::Form::Shaped, nullptr, std::move(shape)}; }

ShapePtr connectionEntry() {
  return objectShape({{"id", identifierShape(), true},
                      {"host", stringShape(4096), true},
                      {"port", integerShape(65535), true},
                      {"user", stringShape(4096), true},
                      {"name", stringShape(100)},
                      {"group", stringShape(4096)}});
}

ShapePtr sessionEntry() {
  return objectShape({{"id", identifierShape(), true},
                      {"status", stringShape(32), true},
                      {"policy", stringShape(32), true},
                      {"readAllowed", booleanShape(), true},
                      {"connectionId", identifierShape()},
                      {"name", stringShape(4096)},
                      {"control", stringShape(32)},
                      {"createdAt", stringShape(100)}});
}

// Used by the project context with a list bound of 2048 and by the pins result with a bound of
// 200, so a change here reaches both.
ShapePtr pinEntry() {
  return objectShape({{"connectionId", identifierShape(), true},
                      {"path", stringShape(4096), true},
                      {"label", stringShape(200)},
                      {"isDir", booleanShape()}});
}

// The history passes false and gets entries without `content` whose `size` is flagged true.
// Reading one version passes true and gets `content`, with `size` flagged false. Both bounds of
// 1048576 are 1 MiB.
std::vector<ObjectMember> fileVersionMembers(bool withContent) {
  std::vector<ObjectMember> m = {{"id", identifierShape(), true}, {"path", stringShape(4096), true}};
  if (withContent) m.push_back({"content", stringShape(1048576), true});
  m.push_back({"revision", stringShape(256), true});
  m.push_back({"createdAt", stringShape(100), true});
  m.push_back({"size", integerShape(1048576), !withContent});
  return m;
}

}  // namespace

// An entry comes out in the order group, host, id, name, port, user. One entry with a required
// member absent, null or an empty text refuses the whole list, and so does a port outside 1 to
// 65535; an absent or null group is merely left out.
ResultRule connectionsListResult() {
  return allowed(ResultRule::Form::List,
                 {{{"id", 's'}, {"name", 's'}, {"host", 's'}, {"port", 'n'}, {"user", 's'}, {"group", 's'}},
                  {"id", "name", "host", "port", "user"}});
}

ResultRule sessionsListResult() {
  return allowed(ResultRule::Form::List, {{{"id", 's'},
                                           {"connectionId", 's'},
                                           {"name", 's'},
                                           {"status", 's'},
                                           {"control", 's'},
                                           {"policy", 's'},
                                           {"createdAt", 's'},
                                           {"readAllowed", 'b'}},
                                          {"id", "status", "control", "policy", "readAllowed"}});
}

// `data` may be empty, because filterObject exempts that name from its check for empty texts:
// {"data":"","cursor":12,...} passes, while an empty `policy` refuses the result. The cursor is
// range-checked by its name too, from 0 to kMaxRevision, so renaming either member here would lose
// its special treatment.
ResultRule sessionsReadResult() {
  return allowed(ResultRule::Form::Object, {{{"data", 's'},
                                             {"cursor", 'n'},
                                             {"status", 's'},
                                             {"control", 's'},
                                             {"policy", 's'},
                                             {"readAllowed", 'b'},
                                             {"expired", 'b'},
                                             {"cursorExpired", 'b'},
                                             {"truncated", 'b'}},
                                            {"data", "cursor", "status", "control", "policy", "readAllowed"}});
}

// The one allow-list here that limits `status`: a value outside the last list, say "queued",
// refuses the whole result, so a new runtime status has to be added here first. `exitCode` may be
// any 64-bit integer, negative ones included, and is left out while it is null.
ResultRule operationResult() {
  return allowed(ResultRule::Form::Object, {{{"id", 's'},
                                             {"sessionId", 's'},
                                             {"status", 's'},
                                             {"command", 's'},
                                             {"output", 's'},
                                             {"outputTruncated", 'b'},
                                             {"exitCode", 'n'},
                                             {"createdAt", 's'},
                                             {"updatedAt", 's'},
                                             {"error", 's'}},
                                            {"id", "status"},
                                            {"pending", "running", "completed", "failed", "cancelled"}});
}

// An empty file passes, as `content` is exempt from the check for empty texts; an empty path or
// revision is refused. Being of kind 's', the content has its private-key blocks replaced before
// it is published.
ResultRule filesReadResult() {
  return allowed(ResultRule::Form::Object,
                 {{{"path", 's'}, {"content", 's'}, {"revision", 's'}}, {"path", "content", "revision"}});
}

ResultRule projectsListResult() {
  return shaped(arrayShape(objectShape({{"id", identifierShape(), true},
                                        {"name", stringShape(100), true},
                                        {"revision", revisionShape(), true},
                                        {"description", stringShape(32768)},
                                        {"updatedAt", stringShape(100)},
                                        {"nodeCount", integerShape(200)},
                                        {"edgeCount", integerShape(400)},
                                        {"groupCount", integerShape(50)},
                                        {"runbookCount", integerShape(50)}}),
                           50));
}

ResultRule projectsContextResult() {
  return shaped(objectShape({{"project", projectShape(true), true},
                             {"connections", arrayShape(connectionEntry(), 200), true},
                             {"sessions", arrayShape(sessionEntry(), 1000), true},
                             {"activity", arrayShape(activityShape(), 100), true},
                             {"pinnedFiles", arrayShape(pinEntry(), 2048)},
                             {"pinsStatus", stringShape(32)},
                             {"pinsOmittedConnections", arrayShape(identifierShape(), 200)},
                             {"instructions", stringShape(4096)}}));
}

// The same shape as the `project` member of the context result, so a project reads alike after a
// save and in its context.
ResultRule savedProjectResult() { return shaped(projectShape(true)); }

ResultRule projectsDeleteResult() { return shaped(objectShape({{"ok", booleanShape(), true}})); }

ResultRule projectsHistoryResult() {
  return shaped(arrayShape(objectShape({{"revision", revisionShape(), true},
                                        {"updatedAt", stringShape(100), true},
                                        {"actor", stringShape(20), true},
                                        {"action", stringShape(64), true}}),
                           21));
}

ResultRule projectsActivityResult() { return shaped(arrayShape(activityShape(), 100)); }

ResultRule projectsCommentResult() { return shaped(activityShape()); }

ResultRule runbooksPrepareResult() {
  return shaped(objectShape({{"projectId", identifierShape(), true},
                             {"runbookId", identifierShape(), true},
                             {"command", stringShape(16384), true},
                             {"connectionIds", arrayShape(identifierShape(), 200), true}}));
}

// The bound of 200 presets is not in the shape but in sanitizePresetResult, which also refuses the
// whole list when one preset fails.
ResultRule presetsListResult() { return {ResultRule::Form::Presets, nullptr, presetShape(false)}; }

// Before the shape is applied, sanitizePreset refuses a preset with a parameter whose `secret` is
// not exactly false, and drops the entries of `values` that no parameter declares.
ResultRule presetsPrepareResult() { return {ResultRule::Form::Preset, nullptr, presetShape(true)}; }

ResultRule serversHealthResult() {
  auto result = objectShape({{"id", identifierShape(), true},
                             {"status", stringShape(32), true},
                             {"checkedAt", stringShape(100), true},
                             {"kind", stringShape(20)},
                             {"target", stringShape(2048)},
                             {"message", stringShape(4096)}});
  // The bound of 12 agrees with the limit on checks per server that the guidance in
  // runtime_errors.cpp words; the two should change together.
  return shaped(objectShape({{"checks", arrayShape(result, 12), true}, {"checkedAt", stringShape(100), true}}));
}

ResultRule filesPinsResult() { return shaped(arrayShape(pinEntry(), 200)); }

ResultRule filesHistoryResult() { return shaped(arrayShape(objectShape(fileVersionMembers(false)), 100)); }

ResultRule filesVersionReadResult() { return shaped(objectShape(fileVersionMembers(true))); }

}  // namespace kv::mcp
