// The method table: its rows, the MCP and wake columns the dispatcher and the MCP server read,
// and the handlers bound to it.
#include "base/methods.hpp"
#include "support/server_access.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using kv::MethodFamily;
using kv::MethodRoute;

std::set<std::string> namesWhere(bool (*pick)(const kv::MethodInfo&)) {
  std::set<std::string> out;
  for (const auto& m : kv::methodTable())
    if (pick(m)) out.emplace(m.name);
  return out;
}

TEST(MethodTable, McpColumnIsExactlyTheAllowList) {
  const std::set<std::string> allowed = {
      "connection.list", "session.list", "session.read", "files.read", "operation.run",
      "operation.get", "operation.interrupt", "project.list", "project.upsert", "project.delete",
      "project.context", "project.history", "project.restore", "project.activity",
      "project.activity.append", "project.runbook.prepare", "preset.list", "preset.prepare",
      "health.get", "file.pin.list", "file.history.list", "file.history.read"};
  EXPECT_EQ(namesWhere([](const kv::MethodInfo& m) { return m.mcp; }), allowed);
  for (const auto& name : allowed) EXPECT_TRUE(kv::mcpAllowed(name)) << name;
  for (const char* name : {"key.list", "session.open", "update.prepare", "", "Session.list", "nothing"})
    EXPECT_FALSE(kv::mcpAllowed(name)) << name;
}

TEST(MethodTable, WakeColumnIsExactlyTheWakeSet) {
  const std::set<std::string> wakes = {
      "cloud.sync", "cloud.login", "cloud.register", "cloud.configure", "key.generate", "key.install",
      "session.open", "connection.upsert", "connection.delete", "project.upsert", "project.delete",
      "project.restore", "cloud.vault.enable", "cloud.vault.unlock", "cloud.vault.lock",
      "cloud.vault.sync", "cloud.vault.configure"};
  EXPECT_EQ(namesWhere([](const kv::MethodInfo& m) { return m.wake; }), wakes);
  EXPECT_FALSE(kv::wakesCloud("cloud.vault.status"));
}

TEST(MethodTable, RowsRoutesAndFamilies) {
  EXPECT_EQ(kv::methodTable().size(), 69u);
  EXPECT_EQ(namesWhere([](const kv::MethodInfo&) { return true; }).size(), 69u) << "a name is listed twice";
  EXPECT_EQ(namesWhere([](const kv::MethodInfo& m) { return m.route == MethodRoute::Session; }).size(), 13u);
  EXPECT_EQ(namesWhere([](const kv::MethodInfo& m) { return m.route == MethodRoute::Update; }),
            (std::set<std::string>{"update.prepare", "update.cancel", "update.shutdown"}));
  for (const auto& m : kv::methodTable())
    EXPECT_EQ(m.route == MethodRoute::Family, m.family != MethodFamily::None) << m.name;

  struct Case {
    const char* name;
    MethodFamily family;
    const char* unknown;
  } cases[] = {
      {"cloud.sync", MethodFamily::Cloud, "Unknown cloud method"},
      {"cloud.nothing", MethodFamily::Cloud, "Unknown cloud method"},
      {"cloud.vault.nothing", MethodFamily::Cloud, "Unknown credential vault method"},
      {"files.upload.x", MethodFamily::Upload, "Unknown upload method"},
      {"files.download.x", MethodFamily::FileTransfer, "Unknown file transfer method"},
      {"files.archive.x", MethodFamily::FileTransfer, "Unknown file transfer method"},
      {"file.pin.upsert", MethodFamily::FileWorkspace, "Unknown method"},
      {"file.pin.other", MethodFamily::None, "Unknown method"},
      {"files.list", MethodFamily::None, "Unknown method"},
      {"Cloud.sync", MethodFamily::None, "Unknown method"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::claimingFamily(c.name), c.family) << c.name;
    EXPECT_STREQ(kv::unknownFamilyMethod(c.family, c.name), c.unknown) << c.name;
  }
}

TEST(MethodTable, EveryBoundHandlerMatchesItsRow) {
  for (auto route : {MethodRoute::Plain, MethodRoute::Session}) {
    for (auto name : kv::ServerTestAccess::boundMethods(route)) {
      const kv::MethodInfo* info = kv::findMethodInfo(name);
      ASSERT_NE(info, nullptr) << name;
      EXPECT_EQ(info->route, route) << name;
    }
  }
  // Every session method is built.
  EXPECT_EQ(kv::ServerTestAccess::boundMethods(MethodRoute::Session).size(), 13u);
}

}  // namespace
