// The private fields of a project: runbook defaults under credential-like names and workspace
// paths that point at credentials or at this machine's key files. They stay on this machine:
// removed from what leaves it (the cloud snapshot, what an agent reads) and put back when a
// project comes back without them.
#pragma once

#include "src/project_types.hpp"
#include "src/catalog_types.hpp"

#include <map>
#include <set>
#include <string>

namespace kv {

struct CatalogState;

// The local key file paths: the path of every key and every non-empty connection key path.
std::set<std::string> localKeyFilePaths(const std::map<std::string, Connection>& connections,
                                        const std::map<std::string, Key>& keys);
// The same of the catalogue; the caller holds the server's mu.
std::set<std::string> localKeyFilePaths(const CatalogState& catalog);

// A runbook parameter whose name mentions a credential.
bool privateParameterName(const std::string& name);

// Private fields removed in place: each private parameter default becomes "", a workspace
// filePath that is a credential path or in `excluded` is cleared, and every workspace file on
// such a path is dropped (the others keep their order).
void removePrivateFields(const std::set<std::string>& excluded, Project& p);

// `incoming` (a version that came back without private fields) with those of `local` put back:
// private parameter defaults by runbook id and name (the last match wins); when both have a
// workspace, a cleared filePath under the same active connection, and the local files on private
// paths whose connection is a server node of `incoming`, not already there, up to 100 files.
Project preserveCloudLocalFields(const std::set<std::string>& excluded, const Project& local, const Project& incoming);

// The same for a version an agent saved: a runbook's private defaults come back only when the
// agent left that runbook's command and parameters as `local` has them (names in order, and the
// defaults it could read); a changed runbook keeps what the agent sent, so that no stored secret
// ever fills a command the agent wrote.
Project preserveLocalFieldsForAgent(const std::set<std::string>& excluded, const Project& local, const Project& incoming);

}  // namespace kv
