// The method table: its rows, the columns the dispatcher, the MCP server and the desktop read,
// and the families' handlers bound to it.
#include "base/methods.hpp"
#include "src/method_rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using kv::SessionGuard;

std::set<std::string> namesWhere(bool (*pick)(const kv::MethodInfo&)) {
  std::set<std::string> out;
  for (const kv::MethodInfo* m : kv::methodTable())
    if (pick(*m)) out.emplace(m->name);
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
}

// The calls served inside the freed-memory wipe: those whose parameters, reply or work carry a
// password, a passphrase, a private key, a cloud token, the vault's contents or a private runbook
// default. Every other call (the keep-alive connection.list, a download chunk, the sync) runs
// without it.
TEST(MethodTable, SecretColumnIsExactlyTheCallsThatCarryASecret) {
  const std::set<std::string> secret = {
      "session.open", "key.generate", "key.install", "cloud.login", "cloud.register", "cloud.password",
      "cloud.logout", "cloud.revoke", "cloud.devices", "cloud.configure", "cloud.vault.enable",
      "cloud.vault.unlock", "cloud.vault.lock", "cloud.vault.sync", "cloud.vault.configure",
      "project.upsert", "project.delete", "project.restore"};
  EXPECT_EQ(namesWhere([](const kv::MethodInfo& m) { return m.secret; }), secret);
}

TEST(MethodTable, GuardAndDeadlineColumns) {
  EXPECT_EQ(kv::methodTable().size(), 69u);
  EXPECT_EQ(namesWhere([](const kv::MethodInfo&) { return true; }).size(), 69u) << "a name is listed twice";
  EXPECT_EQ(namesWhere([](const kv::MethodInfo& m) { return m.handshake; }),
            (std::set<std::string>{"update.prepare", "update.cancel", "update.shutdown"}));
  EXPECT_EQ(namesWhere([](const kv::MethodInfo& m) { return m.session == SessionGuard::Open; }),
            (std::set<std::string>{"files.upload.begin", "files.upload.chunk", "files.upload.commit",
                                   "files.download.begin", "files.download.read", "files.archive.begin"}));
  EXPECT_EQ(namesWhere([](const kv::MethodInfo& m) { return m.session == SessionGuard::Known; }),
            (std::set<std::string>{"session.read", "session.write", "session.resize", "session.policy",
                                   "session.takeover", "session.close", "operation.run", "files.list",
                                   "files.read", "files.write", "key.install", "metrics.get", "network.get",
                                   "files.archive.status", "file.history.list"}));
  EXPECT_EQ(namesWhere([](const kv::MethodInfo& m) { return m.desktopTimeoutSeconds != 120; }),
            (std::set<std::string>{"cloud.vault.lock", "cloud.vault.enable", "cloud.vault.unlock"}));
  EXPECT_EQ(kv::findMethodInfo("cloud.vault.lock")->desktopTimeoutSeconds, 180);

  struct Case {
    const char* name;
    const char* unknown;
  } cases[] = {
      {"cloud.nothing", "Unknown cloud method"},
      {"cloud.vault.nothing", "Unknown credential vault method"},
      {"files.upload.x", "Unknown upload method"},
      {"files.download.x", "Unknown file transfer method"},
      {"files.archive.x", "Unknown file transfer method"},
      {"file.pin.other", nullptr},
      {"Cloud.sync", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::findMethodInfo(c.name), nullptr) << c.name;
    const kv::MethodPrefix* prefix = kv::findMethodPrefix(c.name);
    ASSERT_EQ(prefix != nullptr, c.unknown != nullptr) << c.name;
    if (prefix) {
      EXPECT_STREQ(prefix->unknown, c.unknown) << c.name;
      EXPECT_NE(kv::findPrefixRow(c.name), nullptr) << c.name << " has no family to answer it";
    }
  }
}

// Every row of the table has exactly one handler, every handler answers a row of the table, and
// the dispatcher finds each by its name.
TEST(MethodTable, EveryRowHasExactlyOneHandler) {
  std::map<const kv::MethodInfo*, int> bound;
  for (const kv::MethodRow* row : kv::allMethodRows()) {
    ASSERT_NE(row->handler, nullptr) << row->info.name;
    bound[&row->info]++;
    EXPECT_EQ(kv::findMethodInfo(row->info.name), &row->info) << row->info.name << " is not a row of the table";
  }
  for (const kv::MethodInfo* m : kv::methodTable()) {
    EXPECT_EQ(bound[m], 1) << m->name;
    const kv::MethodRow* row = kv::findMethodRow(m->name);
    ASSERT_NE(row, nullptr) << m->name;
    EXPECT_EQ(&row->info, m) << m->name;
  }
  EXPECT_EQ(kv::findMethodRow("files.upload.x"), nullptr);
}

}  // namespace
