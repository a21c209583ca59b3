// The catalogue of saved servers and generated keys: its state, catalog.json, and its methods.
#pragma once

#include "base/errors.hpp"
#include "src/catalog_types.hpp"

#include <map>
#include <string>

namespace kv {

// Saved servers and generated keys by id; guarded by the server's mu.
struct CatalogState {
  std::map<std::string, Connection> connections;
  std::map<std::string, Key> keys;
};

class Server;

// Reads catalog.json into an empty catalogue; a missing or empty file is an empty catalogue.
Err loadCatalog(CatalogState& catalog, const std::string& dataDir);
// Writes catalog.json from the catalogue; caller holds the server's mu. Refused while a local cloud
// save is interrupted.
Err saveCatalogLocked(Server& server);

}  // namespace kv
