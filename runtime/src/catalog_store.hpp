// The catalogue of saved servers and generated keys: its state, its rules and catalog.json.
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

// A connection as it is saved: name, host and user trimmed, the host's brackets dropped, port 22
// for none.
void normalizeConnection(Connection& c);
// Reads catalog.json into an empty catalogue; a missing or empty file is an empty catalogue.
Err loadCatalog(CatalogState& catalog, const std::string& dataDir);
// Writes catalog.json of `dataDir` from the catalogue; caller holds the server's mu.
Err writeCatalog(const CatalogState& catalog, const std::string& dataDir);

}  // namespace kv
