#include "src/catalog_reads.hpp"

#include "src/catalog_store.hpp"
#include "src/server.hpp"

namespace kv {

const Connection* findConnectionLocked(const Server& server, const std::string& id) {
  auto it = server.catalog().connections.find(id);
  return it == server.catalog().connections.end() ? nullptr : &it->second;
}

const Key* findKeyLocked(const Server& server, const std::string& id) {
  auto it = server.catalog().keys.find(id);
  return it == server.catalog().keys.end() ? nullptr : &it->second;
}

const std::map<std::string, Connection>& connectionsLocked(const Server& server) {
  return server.catalog().connections;
}

}  // namespace kv
