// The catalogue: connection rules, list and upsert, and what reaches catalog.json.
#include "base/json.hpp"
#include "src/server.hpp"
#include "support/process.hpp"
#include "support/server_access.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

using kv::Json;
using kv::Server;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    server.reset();
    auto s = Server::NewWithVaultKeyProvider(tmp / "data", nullptr);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(*s);
  }
  kv::Result<Json> upsert(const Json& params) { return server->Call("human", "", "connection.upsert", params.dump()); }
  std::string errorOf(const Json& params) {
    auto r = upsert(params);
    return r.ok() ? "" : r.error().toRPC().code + " " + r.error().text();
  }
  Json list(const std::string& actor = "human") { return *server->Call(actor, "x", "connection.list", ""); }

  kvtest::TempDir tmp;
  std::unique_ptr<Server> server;
};

Json conn(std::string name, std::string host, int64_t port, std::string user) {
  return Json{{"name", name}, {"host", host}, {"port", port}, {"user", user}};
}

}  // namespace

TEST_F(StoreTest, RefusesEachBadFieldWithItsMessage) {
  const std::string name = "INVALID_PARAMS A connection name of 1–100 characters is required";
  const std::string port = "INVALID_PARAMS SSH port must be between 1 and 65535";
  const std::string user = "INVALID_PARAMS An SSH username is required";
  const std::string scheme = "INVALID_PARAMS Enter a hostname or IP address without a scheme";
  const std::string addr = "INVALID_PARAMS Invalid host address";
  std::string cyr40, cyr60;
  for (int i = 0; i < 40; ++i) cyr40 += "ж";
  for (int i = 0; i < 60; ++i) cyr60 += "ж";
  struct Case { Json params; std::string error; } cases[] = {
      {conn(std::string(100, 'a'), "h", 22, "u"), ""},
      {conn(std::string(101, 'a'), "h", 22, "u"), name},
      {conn(cyr40, "h", 22, "u"), ""},
      {conn(cyr60, "h", 22, "u"), name},
      {conn("  \t", "h", 22, "u"), name},
      {conn("n", "h", 65535, "u"), ""},
      {conn("n", "h", 65536, "u"), port},
      {conn("n", "h", -1, "u"), port},
      {conn("n", "h", 22, " "), user},
      {conn("n", "h", 22, "a\nb"), user},
      {conn("n", "h", 22, std::string("a\0b", 3)), user},
      {conn("n", "", 22, "u"), scheme},
      {conn("n", "ssh://example.org", 22, "u"), scheme},
      {conn("n", "exa mple.org", 22, "u"), scheme},
      {conn("n", "a\\b", 22, "u"), scheme},
      {conn("n", "example.org:2222", 22, "u"), addr},
      {conn("n", "fe80::1%eth0", 22, "u"), addr},
      {conn("n", "[2001:db8::1]", 22, "u"), ""},
      {conn("n", "::ffff:10.0.0.1", 22, "u"), ""},
      {Json{{"name", "n"}, {"host", "h"}, {"port", "22"}, {"user", "u"}}, "INVALID_PARAMS Invalid request parameters"},
  };
  for (auto& c : cases) EXPECT_EQ(errorOf(c.params), c.error) << c.params.dump();
}

TEST_F(StoreTest, NormalisesSavesAndSurvivesRestart) {
  Json p = conn("  web  ", " [2001:db8::1] ", 0, "root\n");
  p["group"] = "  prod ";
  p["keyPath"] = "/home/u/.ssh/id";
  auto saved = upsert(p);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  std::string id = (*saved)["id"];
  EXPECT_EQ(id.rfind("conn_", 0), 0u);
  EXPECT_EQ(id.size(), 29u);
  EXPECT_EQ(*kv::encodeJSON(*saved), R"({"id":")" + id +
            R"(","name":"web","host":"2001:db8::1","port":22,"user":"root","group":"  prod ","keyPath":"/home/u/.ssh/id"})");
  ASSERT_TRUE(upsert(Json{{"id", "conn_0"}, {"name", "alpha"}, {"host", "a"}, {"user", "u"}}).ok());

  struct stat st {};
  ASSERT_EQ(stat((tmp / "data/catalog.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = kvtest::readFile(tmp / "data/catalog.json");
  EXPECT_LT(file.find("conn_0"), file.find(id)) << "connections are written in id order";
  EXPECT_NE(file.find("\"keys\": []"), std::string::npos);

  open();
  Json human = list();
  ASSERT_EQ(human.size(), 2u);
  EXPECT_EQ(human[0]["name"], "alpha") << "listed by name";
  EXPECT_EQ(human[1]["keyPath"], "/home/u/.ssh/id");
  Json agent = list("mcp");
  EXPECT_FALSE(agent[1].contains("keyPath")) << "the agent never sees key paths";
}

TEST_F(StoreTest, OpenSessionsPinHostPortAndUser) {
  auto saved = upsert(conn("web", "example.org", 22, "root"));
  ASSERT_TRUE(saved.ok());
  std::string id = (*saved)["id"];
  kv::SessionInfo info;
  info.id = "session_1";
  info.connectionId = id;
  info.status = kv::SessionStatus::Open;
  kv::ServerTestAccess::addSession(*server, info, kv::Connection{id, "web", "example.org", 22, "root", "", ""});

  Json renamed = conn("renamed", "example.org", 22, "root");
  renamed["id"] = id;
  EXPECT_EQ(errorOf(renamed), "");
  Json moved = conn("renamed", "example.org", 2222, "root");
  moved["id"] = id;
  EXPECT_EQ(errorOf(moved),
            "CONNECTION_IN_USE Close active sessions before changing this connection's SSH host, port or user");
  EXPECT_EQ(list()[0]["name"], "renamed");
  EXPECT_EQ(list()[0]["port"], 22);
}

TEST_F(StoreTest, FailedSaveLeavesMemoryAsItWas) {
  auto saved = upsert(conn("web", "example.org", 22, "root"));
  ASSERT_TRUE(saved.ok());
  std::filesystem::remove(tmp / "data/catalog.json");
  std::filesystem::create_directory(tmp / "data/catalog.json");  // cannot be replaced

  Json changed = conn("changed", "example.org", 22, "root");
  changed["id"] = (*saved)["id"];
  EXPECT_FALSE(upsert(changed).ok());
  EXPECT_FALSE(upsert(conn("new", "b", 22, "u")).ok());
  Json l = list();
  ASSERT_EQ(l.size(), 1u) << "a new connection leaves no trace";
  EXPECT_EQ(l[0]["name"], "web") << "an existing one keeps its earlier version";
}
