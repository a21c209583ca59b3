// The catalogue through the socket: generated keys that OpenSSH's own tools accept, and saved
// connections that survive a restart.
#include "base/json.hpp"
#include "support/process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace kvtest;
using kv::Json;

TEST(Catalog, GeneratedKeysAreAcceptedBySshKeygen) {
  TempDir tmp;
  RuntimeProcess rt(tmp / "data");
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();

  // The blanks around the name must be trimmed, and the trimmed name returns below as the key's
  // comment.
  Json key = resultOf(rpc(rt.socket(), "human", R"({"method":"key.generate","params":{"name":"  laptop key  "}})"));
  ASSERT_TRUE(key.is_object());
  EXPECT_EQ(key["name"], "laptop key");
  std::string id = key["id"], path = key["path"], pub = key["publicKey"], fp = key["fingerprint"];
  EXPECT_EQ(path, rt.dataDir() + "/keys/" + id);
  EXPECT_EQ(pub.rfind("ssh-ed25519 ", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // OpenSSH refuses a private key file that others can read.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // -y derives the public key from the private file, so equal text proves that the two halves
  // belong together.
  auto y = run({"ssh-keygen", "-y", "-f", path});
  EXPECT_EQ(y.status, 0) << y.err;
  EXPECT_EQ(y.out, pub + " laptop key\n") << "the stored public key, with the name as comment";
  auto l = run({"ssh-keygen", "-lf", path});
  EXPECT_EQ(l.status, 0) << l.err;
  // ssh-keygen works out the fingerprint itself, which checks the reply against an independent
  // reading of the file.
  EXPECT_NE(l.out.find(" " + fp + " laptop key (ED25519)"), std::string::npos) << l.out << " vs " << fp;

  // One name is empty once trimmed and the other is longer than 100 characters.
  for (auto bad : {R"({"name":"   "})", R"({"name":"12345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901"})"}) {
    auto a = rpc(rt.socket(), "human", std::string(R"({"method":"key.generate","params":)") + bad + "}");
    EXPECT_EQ(a.body, R"({"error":{"code":"INVALID_PARAMS","message":"A key name of 1–100 characters is required"}})");
  }
  // The refused names must leave nothing behind, and the listed key must equal the generate reply
  // in every field.
  Json keys = resultOf(rpc(rt.socket(), "human", R"({"method":"key.list"})"));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], key);
}

TEST(Catalog, ConnectionsSurviveARestart) {
  TempDir tmp;
  std::string id;
  {
    // The first runtime ends with this block, so the second one can know only what the data folder
    // holds.
    RuntimeProcess rt(tmp / "data");
    ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
    Json saved = resultOf(rpc(rt.socket(), "human",
        R"({"method":"connection.upsert","params":{"name":" db ","host":"[2001:db8::1]","port":0,"user":"admin","keyPath":"/k"}})"));
    ASSERT_TRUE(saved.is_object());
    id = saved["id"];
    // The brackets around the IPv6 address are dropped, and port 0 becomes the SSH default of 22.
    EXPECT_EQ(saved["host"], "2001:db8::1");
    EXPECT_EQ(saved["port"], 22);
    // "a:b" has a colon but is no IPv6 address, so it is refused rather than read as host and
    // port. The list below must still hold one connection.
    auto bad = rpc(rt.socket(), "human", R"({"method":"connection.upsert","params":{"name":"x","host":"a:b","user":"u"}})");
    EXPECT_EQ(bad.body, R"({"error":{"code":"INVALID_PARAMS","message":"Invalid host address"}})");
  }
  RuntimeProcess rt(tmp / "data");
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  Json human = resultOf(rpc(rt.socket(), "human", R"({"method":"connection.list"})"));
  ASSERT_EQ(human.size(), 1u);
  EXPECT_EQ(human[0]["id"], id);
  EXPECT_EQ(human[0]["keyPath"], "/k");
  // The same list asked for as "mcp" still shows the connection but leaves out where its key file
  // lies.
  Json agent = resultOf(rpc(rt.socket(), "mcp", R"({"method":"connection.list"})"));
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_FALSE(agent[0].contains("keyPath"));
  struct stat st {};
  ASSERT_EQ(stat((tmp / "data/catalog.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
