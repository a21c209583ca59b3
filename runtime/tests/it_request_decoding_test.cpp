// Request bodies and the saved catalogue through the socket: valid JSON is never refused for what
// it holds, integer fields take integer literals only, and malformed JSON (a byte-order mark
// included) is refused wherever it is read.
#include "base/json.hpp"
#include "support/process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace kvtest;
using kv::Json;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kInvalidRequest = R"({"error":{"code":"INVALID_REQUEST","message":"Invalid JSON request"}})";
const std::string kInvalidParams = R"({"error":{"code":"INVALID_PARAMS","message":"Invalid request parameters"}})";

}  // namespace

TEST(RequestDecoding, ValidJsonIsNeverRefusedForWhatItHolds) {
  TempDir tmp;
  RuntimeProcess rt(tmp / "data");
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  const std::string huge = "1" + std::string(100000, '0');
  struct Case { std::string body, reply; } cases[] = {
      {R"({"method":"key.list","params":{"x":"\ud800"}})", R"({"result":[]})"},
      {R"({"method":"key.list","params":{"x":"\udc00\ud800\u0041"}})", R"({"result":[]})"},
      {R"({"method":"key.list","params":{"x":1e400,"y":)" + huge + "}}", R"({"result":[]})"},
      {"\xEF\xBB\xBF{\"method\":\"key.list\"}", kInvalidRequest},
      {"\xEF\xBB\xBF", kInvalidRequest},
      {"{\"method\":\"key.list\"}\xEF\xBB\xBF", R"({"result":[]})"},  // bytes after the value are not read
  };
  for (auto& c : cases) EXPECT_EQ(rpc(rt.socket(), "human", c.body).body, c.reply) << c.body.substr(0, 80);
}

// Needs ServeHTTP to hand the parameters on as their text (a RawJSON field of the envelope) rather
// than re-encoded from the parsed value, which writes 22.0 as 22 and cannot write 1e400 at all.
TEST(RequestDecoding, IntegerFieldsTakeIntegerLiteralsOnly) {
  TempDir tmp;
  RuntimeProcess rt(tmp / "data");
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  // Members that the handler does not read are not decoded, whatever number they hold.
  EXPECT_EQ(rpc(rt.socket(), "human", R"({"method":"session.read","params":{"sessionId":"none","x":1e400,"y":-0.0}})").body,
            R"({"error":{"code":"NOT_FOUND","message":"Session not found"}})");
  EXPECT_EQ(rpc(rt.socket(), "human", R"({"method":"session.read","params":{"sessionId":"none","cursor":1e1}})").body,
            kInvalidParams);
  struct Case { std::string port; int64_t saved; } cases[] = {
      {"1e1", -1}, {"22.0", -1}, {"-0.0", -1}, {"2.2e1", -1}, {"-9223372036854775809", -1},
      {"9223372036854775808", -1}, {"1e400", -1},
      {"22", 22}, {"2222", 2222}, {"-0", 22},  // 0 is the default port
  };
  size_t saved = 0;
  for (auto& c : cases) {
    std::string name = "p" + c.port;
    auto a = rpc(rt.socket(), "human",
                 R"({"method":"connection.upsert","params":{"name":")" + name + R"(","host":"h","user":"u","port":)" +
                     c.port + "}}");
    if (c.saved < 0) {
      EXPECT_EQ(a.body, kInvalidParams) << c.port;
      continue;
    }
    Json r = resultOf(a);
    ASSERT_TRUE(r.is_object()) << c.port << ": " << a.body;
    EXPECT_EQ(r["port"], c.saved) << c.port;
    ++saved;
  }
  EXPECT_EQ(resultOf(rpc(rt.socket(), "human", R"({"method":"connection.list"})")).size(), saved)
      << "a refused port saves nothing";
}

TEST(RequestDecoding, LoneSurrogatesInTheCatalogueSurviveARestart) {
  TempDir tmp;
  std::string id;
  {
    RuntimeProcess rt(tmp / "data");
    ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
    Json saved = resultOf(rpc(rt.socket(), "human",
        R"({"method":"connection.upsert","params":{"name":"n","host":"h","user":"u","group":"a\ud800b"}})"));
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["group"], "a" + kFFFD + "b");
    id = saved["id"];
  }
  RuntimeProcess rt(tmp / "data");
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  Json listed = resultOf(rpc(rt.socket(), "human", R"({"method":"connection.list"})"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["group"], "a" + kFFFD + "b");
}

TEST(RequestDecoding, SavedCatalogueIsReadByTheSameRules) {
  const std::string entry =
      R"({"connections":[{"id":"conn_1","name":"n\udc00","host":"h","port":22,"user":"u","group":"\ud800"}],"keys":[]})";
  struct Case { std::string file; bool starts; } cases[] = {
      {entry, true},
      {"\xEF\xBB\xBF" + entry, false},
  };
  for (auto& c : cases) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "data").c_str(), 0700), 0);
    writeFile(tmp / "data/catalog.json", c.file);
    RuntimeProcess rt(tmp / "data");
    if (!c.starts) {
      EXPECT_FALSE(rt.waitReady()) << "a byte-order mark is malformed JSON";
      EXPECT_NE(rt.child().stderrText().find("cannot read saved catalog: invalid character"), std::string::npos)
          << rt.child().stderrText();
      continue;
    }
    ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
    Json listed = resultOf(rpc(rt.socket(), "human", R"({"method":"connection.list"})"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "n" + kFFFD);
    EXPECT_EQ(listed[0]["group"], kFFFD);
  }
}
