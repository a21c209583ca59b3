// The catalogue's methods (connection.*, key.*) and its save, which the cloud family's state decides.
#pragma once

#include "base/errors.hpp"
#include "src/catalog_types.hpp"
#include "src/method_rows.hpp"

#include <map>
#include <span>
#include <string>

namespace kv {

class Server;

// Writes catalog.json from the catalogue; caller holds the server's mu. Refused while a local cloud
// save is interrupted.
Err saveCatalogLocked(Server& server);

// Reads of the catalogue for the other families; caller holds the server's mu, and the pointers
// stay good while it is held.
const Connection* findConnectionLocked(const Server& server, const std::string& id);
const Key* findKeyLocked(const Server& server, const std::string& id);
const std::map<std::string, Connection>& connectionsLocked(const Server& server);

std::span<const MethodRow> catalogMethods();  // key.* but key.install, connection.*

}  // namespace kv
