// The cloud account's rules that need no service: the text rule, path escaping, strict reply
// decoding, the endpoint settings, the actor guard and when a request carries the token.
#include "base/json.hpp"
#include "src/cloud_endpoint.hpp"
#include "src/cloud_http.hpp"
#include "src/cloud_reply.hpp"
#include "src/cloud_state.hpp"
#include "src/server.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kv {

class CloudTestAccess {
 public:
  static void setClient(Server& s, std::shared_ptr<CloudClient> c) {
    std::lock_guard<std::mutex> lk(s.cloud().mu);
    s.cloud().client = std::move(c);
  }
  static void setState(Server& s, CloudPrivate c) {
    std::lock_guard<std::mutex> lk(s.cloud().mu);
    s.cloud().account = std::move(c);
  }
  static const CloudEndpoint& endpoint(Server& s) { return s.cloud().endpoint; }
};

}  // namespace kv

using namespace kv;

namespace {

TEST(CloudString, TrimsUnicodeSpaceCountsBytesAndRefusesControls) {
  struct Case {
    std::string text;
    size_t max;
    bool allowEmpty;
    bool want;
  } cases[] = {
      {"ann", 100, false, true},
      {"", 100, false, false},
      {"", 100, true, true},
      {" \t", 100, false, false},
      {"\u00a0\u3000\u2028", 100, false, false},  // Unicode white space only
      {"\u00a0\u3000", 100, true, true},
      {"\u00e9t\u00e9", 5, false, true},  // 5 bytes
      {"\u00e9t\u00e9", 4, false, false},
      {"a\x01", 100, false, false},
      {"a\x1f", 100, false, false},
      {"a\x7f", 100, false, false},
      {"a\u0085b", 100, false, false},  // C1 (also white space)
      {"a\u009fb", 100, false, false},
      {"a\u00a0b", 100, false, true},
      {"a\xff", 100, false, false},  // not UTF-8
      {"\xc2", 100, false, false},
      {std::string(1024, 'p'), 1024, false, true},
      {std::string(1025, 'p'), 1024, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudString(c.text, c.max, c.allowEmpty), c.want) << c.text;
}

TEST(CloudPath, DeviceIdIsOneEscapedSegment) {
  EXPECT_EQ(escapePathSegment("dev_AZaz09-._~"), "dev_AZaz09-._~");
  EXPECT_EQ(escapePathSegment("a/b?c;d,e f%"), "a%2Fb%3Fc%3Bd%2Ce%20f%25");
  EXPECT_EQ(escapePathSegment("\u00e9"), "%C3%A9");
}

TEST(CloudOrigin, OnlyHttpsOrigins) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"https://cloud.example.com", true}, {"https://127.0.0.1:8443", true}, {"https://[::1]:443", true},
      {"https://a", true},                 {"http://cloud.example.com", false}, {"https://cloud.example.com/", false},
      {"https://c.example.com/v1", false}, {"https://user@c.example.com", false}, {"https://c.example.com:", false},
      {"https://c.example.com:0", false},  {"https://c.example.com:70000", false}, {"https://-a.com", false},
      {"https://a..b", false},             {"https://", false},                  {"https://c.example.com?x", false},
      {"HTTPS://c.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validCloudOrigin(c.text), c.want) << c.text;
}

TEST(CloudReply, StrictAtEveryDepth) {
  const std::string good =
      R"({"token":"t","expiresAt":"2099-01-01T00:00:00Z","user":{"id":"u","username":"ann"},)"
      R"("device":{"id":"d","name":"n","createdAt":"c","expiresAt":"e"}})";
  struct Case {
    std::string body;
    bool want;
  } cases[] = {
      {good, true},
      {" " + good + " \n\t ", true},
      {good + "x", false},
      {good + "{}", false},
      {"", false},
      {"  ", false},
      {"null", true},
      {R"({"token":"t","extra":1})", false},
      {R"({"user":{"id":"u","username":"a","extra":null}})", false},
      {R"({"device":{"id":"d","Name":"n"}})", false},  // keys match exactly
      {R"({"token":"a","token":"b"})", false},
      {R"({"user":{"id":"u","id":"v"}})", false},
      {R"({"token":1})", false},
      {R"({"user":[]})", false},
      {R"({"token":null,"user":null})", true},
      {"[" + good + "]", false},
  };
  for (const auto& c : cases) {
    CloudAuthReply r;
    EXPECT_EQ(decodeStrict(c.body, strictCloudAuthReply(&r)), c.want) << c.body;
  }
  CloudAuthReply r;
  ASSERT_TRUE(decodeStrict(good, strictCloudAuthReply(&r)));
  EXPECT_EQ(r.user.username, "ann");
  EXPECT_EQ(r.device.name, "n");

  CloudAccountReply a;
  EXPECT_TRUE(decodeStrict(R"({"user":{"id":"u","username":"a"},"devices":[{"id":"1"},{"id":"2"}],"deviceId":"1"})",
                           strictCloudAccountReply(&a)));
  EXPECT_EQ(a.devices.size(), 2u);
  CloudAccountReply b;
  EXPECT_FALSE(decodeStrict(R"({"devices":[{"id":"1","x":2}]})", strictCloudAccountReply(&b)));
  EXPECT_TRUE(decodeStrict(R"({"ok":true,"other":false})", strictBooleans()));
  EXPECT_FALSE(decodeStrict(R"({"ok":"yes"})", strictBooleans()));
}

// Records what would be sent, answers 200 {"ok":true}.
class RecordingClient : public CloudClient {
 public:
  CloudHttpResponse send(const CloudHttpRequest& r) override {
    sent.push_back({r.method, r.url, r.headers, r.body.value_or("")});
    return {CloudHttpResponse::Outcome::Received, 200, R"({"ok":true})"};
  }
  struct Sent {
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<Sent> sent;
};

class CloudServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::NewWithVaultKeyProvider(tmp / "data", nullptr);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(*s);
    CloudTestAccess::setClient(*server, client);
  }
  std::string errorOf(const std::string& method, const std::string& params = "") {
    auto r = server->Call("human", "", method, params);
    return r.ok() ? "" : r.error().toRPC().code + " " + r.error().toRPC().message;
  }
  CloudPrivate signedIn(const std::string& expiresAt) {
    CloudPrivate c;
    c.token = "tok";
    c.user = CloudUser{"user_1", "ann"};
    c.deviceId = "dev_1";
    c.expiresAt = expiresAt;
    return c;
  }

  kvtest::TempDir tmp;
  std::unique_ptr<Server> server;
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
};

TEST_F(CloudServerTest, TheTokenIsSentOnlyWhileConnected) {
  CloudTestAccess::setState(*server, signedIn("2001-01-01T00:00:00Z"));
  EXPECT_EQ(errorOf("cloud.password", R"({"currentPassword":"a","newPassword":"b"})"),
            "CLOUD_AUTH_REQUIRED Sign in to Harrowmerle Cloud");
  EXPECT_TRUE(client->sent.empty()) << "an expired token is never sent";

  CloudTestAccess::setState(*server, signedIn("2099-01-01T00:00:00+02:00"));
  EXPECT_EQ(errorOf("cloud.password", R"({"currentPassword":"a","newPassword":"b"})"), "");
  ASSERT_EQ(client->sent.size(), 1u);
  const auto& s = client->sent[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.url, CloudTestAccess::endpoint(*server).base + "/v1/auth/password");
  EXPECT_EQ(s.body, R"({"currentPassword":"a","newPassword":"b"})");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.headers, (H{{"Accept", "application/json"}, {"Content-Type", "application/json"},
                          {"Authorization", "Bearer tok"}}));

  // Sign-in is not authenticated: no token goes with it, even while one is held.
  errorOf("cloud.login", R"({"username":"ann","password":"pw","deviceName":"d"})");
  ASSERT_EQ(client->sent.size(), 2u);
  for (const auto& [name, value] : client->sent[1].headers) EXPECT_NE(name, "Authorization");
}

TEST_F(CloudServerTest, OnlyTheHumanActor) {
  auto agent = [&](const std::string& method) {
    auto r = server->Call("mcp", "", method, "");
    return r.ok() ? "" : r.error().toRPC().code + " " + r.error().toRPC().message;
  };
  EXPECT_EQ(agent("cloud.status"), "FORBIDDEN This method is not exposed to MCP");
  EXPECT_EQ(agent("cloud.nothing"), "FORBIDDEN This method is not exposed to MCP");
  EXPECT_EQ(errorOf("cloud.nothing"), "METHOD_NOT_FOUND Unknown cloud method");
  EXPECT_EQ(errorOf("clouds.status"), "METHOD_NOT_FOUND Unknown method");
  EXPECT_EQ(errorOf("cloud.status"), "");
}

// Only a KV_TEST_HOOKS build reads the test variables; any other build keeps its own endpoint.
TEST(CloudEndpointSetting, TestVariablesOnlyInTestHookBuilds) {
  kvtest::TempDir tmp;
  kvtest::writeFile(tmp / "ca.pem", "not read here\n");
  setenv("KESTRELVANE_TEST_CLOUD_BASE", "https://127.0.0.1:9", 1);
  setenv("KESTRELVANE_TEST_CLOUD_CA", (tmp / "ca.pem").c_str(), 1);
  auto e = cloudEndpointFromBuild();
  ASSERT_TRUE(e.ok()) << e.error().text();
  if (cloudTestHooksBuilt()) {
    EXPECT_EQ(e->base, "https://127.0.0.1:9");
    EXPECT_EQ(e->caFile, tmp / "ca.pem");
    setenv("KESTRELVANE_TEST_CLOUD_BASE", "http://127.0.0.1:9", 1);
    EXPECT_FALSE(cloudEndpointFromBuild().ok());
  } else {
    EXPECT_NE(e->base, "https://127.0.0.1:9");
    EXPECT_TRUE(validCloudOrigin(e->base)) << e->base;
    EXPECT_EQ(e->caFile, "");
  }
  unsetenv("KESTRELVANE_TEST_CLOUD_BASE");
  unsetenv("KESTRELVANE_TEST_CLOUD_CA");
}

}  // namespace
