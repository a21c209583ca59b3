// The catalogue's methods (connection.*, key.*) and its save, which the cloud family's state decides.
#pragma once

#include "base/errors.hpp"
#include "src/method_rows.hpp"

#include <span>

namespace kv {

class Server;
struct CatalogState;

// Writes catalog.json from the catalogue; caller holds the server's mu. Refused while a local cloud
// save is interrupted.
Err saveCatalogLocked(CatalogState& catalog, const CallServices& services);
Err saveCatalogLocked(Server& server);

std::span<const MethodRow> catalogMethods();  // key.* but key.install, connection.*

}  // namespace kv
