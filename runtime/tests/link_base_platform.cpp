// Linked against kv_base and kv_platform only, as the MCP server and the desktop core are: it must
// build without libssh, RE2 or Boost. Prints one JSON line so the test can run it.
#include "base/json.hpp"
#include "base/methods.hpp"
#include "platform/identity.hpp"
#include "platform/unix_socket.hpp"

#include <cstdio>

int main() {
  kv::Json out = {{"methods", kv::methodTable().size()}, {"mcp", kv::mcpAllowed("session.read")},
                  {"endpointChecked", !kv::DialEndpoint("/nonexistent/socket").ok()}};
  std::puts(kv::encodeJSON(out)->c_str());
  return 0;
}
