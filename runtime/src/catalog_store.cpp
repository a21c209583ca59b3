// The catalogue of saved servers and generated keys: the connection rules and catalog.json.
#include "src/catalog_store.hpp"

#include "src/atomic_json.hpp"

#include "platform/private_fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>

namespace kv {
namespace {

// Far beyond any real catalogue; it keeps a damaged or planted file from exhausting memory.
constexpr size_t kMaxCatalogBytes = 256u << 20;

// Accepts numeric addresses only and looks nothing up; 16 bytes hold either family.
bool parsesAsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, host.c_str(), buf) == 1 || inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// Drops every bracket at both ends, paired or not: in "[::1]" b is 1 and e is 3, which leaves the
// three characters "::1". Brackets alone give an empty string.
std::string stripBrackets(std::string_view s) {
  size_t b = s.find_first_not_of("[]");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of("[]");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Also copes with a connection that was not normalised: port 0 counts as 22 and a bracketed IPv6
// host passes. The name's length, however, is taken untrimmed.
Err validConnection(const Connection& c) {
  auto invalid = [](const char* m) { return Err(RPCError::invalidParams(m)); };
  if (trimSpace(c.name).empty() || c.name.size() > 100)
    return invalid("A connection name of 1–100 characters is required");
  int64_t port = c.port == 0 ? 22 : c.port;
  if (port < 1 || port > 65535) return invalid("SSH port must be between 1 and 65535");
  // The explicit length matters: without it the literal would end at its leading zero byte, and
  // line breaks would get through.
  if (trimSpace(c.user).empty() || c.user.find_first_of(std::string("\0\r\n", 3)) != std::string::npos)
    return invalid("An SSH username is required");
  if (trimSpace(c.host).empty() || c.host.find_first_of(std::string("\0\r\n /\\", 6)) != std::string::npos)
    return invalid("Enter a hostname or IP address without a scheme");
  // A colon is allowed only in an IP address: "::1" passes, while "example:22" is refused, as the
  // port has its own field.
  if (c.host.find(':') != std::string::npos && !parsesAsIP(stripBrackets(c.host)))
    return invalid("Invalid host address");
  return std::nullopt;
}

void normalizeConnection(Connection& c) {
  c.name = trimSpace(c.name);
  // Trimming comes first; otherwise the space after "[::1] " would shield the closing bracket.
  c.host = stripBrackets(trimSpace(c.host));
  c.user = trimSpace(c.user);
  if (c.port == 0) c.port = 22;
}

Err loadCatalog(CatalogState& catalog, const std::string& dataDir) {
  auto file = readLocalFile(dataDir + "/catalog.json", {kMaxCatalogBytes, false, true});
  if (file.failed == FileCheck::kMissing) return std::nullopt;
  if (!file) return *file.error;
  if (file.value.empty()) return std::nullopt;
  auto fail = [](const std::string& why) { return Error::plain("cannot read saved catalog: " + why); };
  auto doc = parseJSONDetailed(file.value);
  if (!doc) return fail(doc.error().text());
  if (doc->is_null()) return std::nullopt;
  if (!doc->is_object()) return fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into the catalog");
  auto list = [&](const char* name) -> Result<Json> {
    // A missing or null list counts as empty; any other value that is not an array is an error.
    for (auto it = doc->begin(); it != doc->end(); ++it)
      if (it.key() == name) {
        if (it.value().is_null()) return Json::array();
        if (!it.value().is_array())
          return fail(std::string("json: cannot unmarshal ") + it.value().type_name() + " into catalog." + name);
        return it.value();
      }
    return Json::array();
  };
  // Both lists are fetched before anything is stored, so a list of the wrong type leaves the
  // catalogue untouched.
  auto conns = list("connections");
  if (!conns) return conns.error();
  auto ks = list("keys");
  if (!ks) return ks.error();
  for (const auto& v : *conns) {
    Connection c;
    // A bad record ends the load with the earlier ones already stored, so after an error the
    // catalogue may be partly filled. Records are decoded but not put through validConnection.
    if (auto err = decodeConnectionValue(v, c)) return fail("json: cannot unmarshal a connection");
    // If an id occurs twice, the later record replaces the earlier one.
    catalog.connections[c.id] = c;
  }
  for (const auto& v : *ks) {
    Key k;
    if (auto err = decodeKeyValue(v, k)) return fail("json: cannot unmarshal a key");
    catalog.keys[k.id] = k;
  }
  return std::nullopt;
}

Err writeCatalog(const CatalogState& catalog, const std::string& dataDir) {
  Json doc = Json::object();
  // Both lists start as arrays, so an empty catalogue is written with [] and not null.
  doc["connections"] = Json::array();
  doc["keys"] = Json::array();
  for (const auto& [id, c] : catalog.connections) doc["connections"].push_back(toJson(c));  // map: id order
  for (const auto& [id, k] : catalog.keys) doc["keys"].push_back(toJson(k));
  return atomicJSON(dataDir + "/catalog.json", doc);
}

}  // namespace kv
