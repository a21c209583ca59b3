// The runtime's RPC methods: every name the service answers, with the columns that both the
// runtime's dispatcher and the MCP server read (who may call it, how it is routed, whether a
// success wakes the cloud sync). The handlers are bound to these rows in the runtime's rpc.cpp.
#pragma once

#include <span>
#include <string_view>

namespace kv {

enum class MethodRoute {
  Update,   // straight to the update handshake, after the actor check only
  Family,   // claimed by a family handler (see MethodFamily)
  Plain,    // by exact name
  Session,  // by exact name, after the session look-up
};

// Family handlers, in the order the dispatcher tries them.
enum class MethodFamily { None, Cloud, Upload, FileTransfer, FileWorkspace };

struct MethodInfo {
  std::string_view name;
  bool mcp;  // on the MCP allow-list
  MethodRoute route;
  bool wake;  // a success wakes the cloud sync
  MethodFamily family = MethodFamily::None;
};

// All rows, in the order of the table.
std::span<const MethodInfo> methodTable();
// The row of exactly this name (case-sensitive), or null.
const MethodInfo* findMethodInfo(std::string_view name);
// Whether the actor "mcp" may call the method; unknown names may not.
bool mcpAllowed(std::string_view name);
// Whether a successful call of the method wakes the cloud sync.
bool wakesCloud(std::string_view name);

// The family handler that claims a name: "cloud." (with "cloud.vault."), "files.upload.",
// "files.download." and "files.archive.", and the exact names of the file workspace.
MethodFamily claimingFamily(std::string_view name);
// What a family answers for a name it claims but does not know.
const char* unknownFamilyMethod(MethodFamily family, std::string_view name);

}  // namespace kv
