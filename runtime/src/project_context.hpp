// One project's context (its servers, their sessions, the activity and the pins the caller may
// see), and a project as an actor other than the human may see it.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "src/project_types.hpp"

#include <string>

namespace kv {

class Server;

// The project as `actor` may see it: for the human unchanged, for any other actor without its
// private fields (project_cloud_form.hpp). Takes mu.
Project projectForActor(Server& server, Project p, Actor actor);
// project.context's reply. Takes mu, then the file workspace's mu.
Result<Json> projectContext(Server& server, const std::string& id, Actor actor);

}  // namespace kv
