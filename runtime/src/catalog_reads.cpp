#include "src/catalog_reads.hpp"

#include "src/catalog_store.hpp"
#include "src/server.hpp"

namespace kv {

const Connection* findConnectionLocked(const CatalogState& catalog, const std::string& id) {
  auto it = catalog.connections.find(id);
  return it == catalog.connections.end() ? nullptr : &it->second;
}

const Connection* findConnectionLocked(const Server& server, const std::string& id) {
  return findConnectionLocked(server.catalog(), id);
}

const Key* findKeyLocked(const Server& server, const std::string& id) {
  auto it = server.catalog().keys.find(id);
  return it == server.catalog().keys.end() ? nullptr : &it->second;
}

const std::map<std::string, Connection>& connectionsLocked(const CatalogState& catalog) { return catalog.connections; }

const std::map<std::string, Connection>& connectionsLocked(const Server& server) {
  return connectionsLocked(server.catalog());
}

}  // namespace kv
