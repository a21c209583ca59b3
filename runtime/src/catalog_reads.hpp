// Reads of the catalogue for the other families, through the catalogue family.
#pragma once

#include "src/catalog_types.hpp"

#include <map>
#include <string>

namespace kv {

struct CatalogState;

// Reads of the catalogue for the other families; caller holds the server's mu, and the pointers
// stay good while it is held.
const Connection* findConnectionLocked(const CatalogState& catalog, const std::string& id);
const Key* findKeyLocked(const CatalogState& catalog, const std::string& id);
const std::map<std::string, Connection>& connectionsLocked(const CatalogState& catalog);

}  // namespace kv
