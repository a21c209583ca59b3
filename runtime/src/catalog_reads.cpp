/*
 * Looks entries up in the catalogue's maps and hands out pointers or references into them, not
 * copies; an unknown id gives null, and erasing an entry invalidates its pointer.
 */
#include "src/catalog_reads.hpp"

#include "src/catalog_store.hpp"

namespace kv {

const Connection* findConnectionLocked(const CatalogState& catalog, const std::string& id) {
  auto it = catalog.connections.find(id);
  return it == catalog.connections.end() ? nullptr : &it->second;
}

const Key* findKeyLocked(const CatalogState& catalog, const std::string& id) {
  auto it = catalog.keys.find(id);
  return it == catalog.keys.end() ? nullptr : &it->second;
}

const std::map<std::string, Connection>& connectionsLocked(const CatalogState& catalog) { return catalog.connections; }

}  // namespace kv
