// One project's context (its servers, their sessions, the activity and the pins the caller may
// see), and a project as an actor other than the human may see it.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "src/method_rows.hpp"
#include "src/project_types.hpp"

#include <string>

namespace kv {

// What project.context reaches: the project with its servers (the catalogue) and their sessions
// (the session table), all under the server's mu, then the pins under the file workspace's mu.
using ProjectContextReach = Reach<CatalogState, SessionTable, ProjectState, FileWorkspaceState>;

// The project as `actor` may see it: for the human unchanged, for any other actor without its
// private fields (project_cloud_form.hpp), the catalogue's key paths among them. Takes mu.
Project projectForActor(const Reach<CatalogState>& catalog, Project p, Actor actor);
// project.context's reply. Takes mu, then the file workspace's mu.
Result<Json> projectContext(const ProjectContextReach& reach, const std::string& id, Actor actor);

}  // namespace kv
