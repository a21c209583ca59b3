// Projects, activity entries and presets as shapes.
#include "cmd/kestrelvane-mcp/shapes.hpp"

namespace kv::mcp {

// Composes the shapes of projects, activity entries and presets from small ones, leaves first, so
// a sub-shape held in a local is shared wherever it appears. The third value of a member marks it
// as required. Two builders take a flag that adapts one shape to two uses: here asResult makes id
// and updatedAt required, while without it a new project can be described before it has either.
ShapePtr projectShape(bool asResult) {
  auto id = identifierShape();
  // A node's checks use the same list shape as servers_health, so IDs must be unique within one
  // node but may recur in another.
  auto node = objectShape({
      {"id", id, true},
      {"kind", stringShape(10), true},
      {"x", numberShape(9600), true},
      {"y", numberShape(6400), true},
      {"connectionId", id},
      {"title", stringShape(100)},
      {"role", stringShape(64)},
      {"notes", stringShape(32768)},
      {"groupId", id},
      {"checks", healthChecksShape()},
  });
  // Both ends are checked as identifiers only; nothing in this shape ties from or to to the id of
  // a node in the same project.
  auto edge = objectShape({{"id", id, true}, {"from", id, true}, {"to", id, true}, {"label", stringShape(100)}});
  auto group = objectShape({
      {"id", id, true},
      {"title", stringShape(100), true},
      {"x", numberShape(9600), true},
      {"y", numberShape(6400), true},
      {"width", numberShape(9840), true},
      {"height", numberShape(6610), true},
      {"color", stringShape(7)},
      {"collapsed", booleanShape()},
  });
  auto path = stringShape(4096);
  // Shared by the workspace and each runbook, so a new limit here changes both.
  auto connectionIds = arrayShape(id, 200);
  auto workspace = objectShape({
      {"connectionIds", connectionIds},
      {"activeConnectionId", id},
      {"view", stringShape(32)},
      {"filePath", path},
      {"files", arrayShape(objectShape({{"connectionId", id, true}, {"path", path, true}}), 100)},
  });
  auto parameter = objectShape({{"name", stringShape(64), true}, {"defaultValue", stringShape(4096)}});
  auto runbook = objectShape({
      {"id", id, true},
      {"name", stringShape(100), true},
      {"command", stringShape(16384), true},
      {"description", stringShape(4096)},
      {"connectionIds", connectionIds},
      {"parameters", arrayShape(parameter, 32)},
  });
  // Nodes and edges must be present even when empty. Groups, workspace and runbooks are optional,
  // which keeps a left-out member distinct from an empty array: projects_save promises to preserve
  // the first and clear the second.
  return objectShape({
      {"name", stringShape(100), true},
      {"revision", revisionShape(), true},
      {"nodes", arrayShape(node, 200), true},
      {"edges", arrayShape(edge, 400), true},
      {"id", id, asResult},
      {"updatedAt", stringShape(100), asResult},
      {"description", stringShape(32768)},
      {"groups", arrayShape(group, 50)},
      {"workspace", workspace},
      {"runbooks", arrayShape(runbook, 50)},
  });
}

// The limits on action and detail equal those projects_comment sets on its input, 64 and 4096, so
// raise them together or an accepted comment may not fit its entry.
ShapePtr activityShape() {
  return objectShape({
      {"id", identifierShape(), true},
      {"at", stringShape(100), true},
      {"actor", stringShape(20), true},
      {"action", stringShape(64), true},
      {"detail", stringShape(4096), true},
      {"revision", revisionShape(), true},
      {"connectionId", identifierShape()},
  });
}

// The flag swaps the roles of two names: a listed preset must have id and may have presetId, a
// prepared one must have presetId and may have id.
ShapePtr presetShape(bool prepared) {
  auto parameter = objectShape({
      {"name", stringShape(64), true},
      {"type", stringShape(30), true},
      {"secret", booleanShape(), true},
      {"label", stringShape(200)},
      {"defaultValue", stringShape(4096)},
      {"required", booleanShape()},
      {"min", integerShape(kMaxRevision)},
      {"max", integerShape(kMaxRevision)},
  });
  std::vector<ObjectMember> members = {
      {prepared ? "presetId" : "id", identifierShape(), true},
      {"name", stringShape(200), true},
      {"command", stringShape(16384), true},
      {"parameters", arrayShape(parameter, 32), true},
      {"risk", stringShape(30), true},
      {prepared ? "id" : "presetId", identifierShape()},
      {"category", stringShape(100)},
      {"description", stringShape(8192)},
      {"platforms", arrayShape(stringShape(100), 30)},
      {"dependencies", arrayShape(stringShape(500), 30)},
      {"sourceURL", stringShape(2048)},
      {"lastReviewed", stringShape(100)},
      {"requiresRoot", booleanShape()},
      {"nextStep", stringShape(4096)},
  };
  if (prepared) {
    // No member names are fixed for values, because its keys depend on the parameters of the
    // preset; the string shape applies to whatever keys appear.
    members.push_back({"values", objectShape({}, stringShape(4096))});
    members.push_back({"timeoutSeconds", integerShape(600)});
  }
  return objectShape(members);
}

}  // namespace kv::mcp
