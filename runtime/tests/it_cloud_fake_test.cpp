// The fake cloud service itself, spoken to with curl over its TLS: the workspace and vault
// documents with their revisions and refusals, and which tokens it takes, so that the sync and
// vault tests can rely on it.
#include "base/json.hpp"
#include "support/fake_cloud.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

using namespace kvtest;
using kv::Json;

namespace {

// Each test drives the fake cloud through a real curl process, so TLS, headers and status codes
// are exercised as well as the JSON. A test registers a user, passes the returned token to send,
// and checks the status and parsed body that come back as an Answer. Calls to cloud.control bypass
// that token and change the stored state directly, to play another device or an expired login.
// Steps within a test depend on their order, because accepted writes move the revision that later
// requests must quote.
struct Answer {
  int status = 0;
  Json body;
};

class FakeCloudTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no request goes to a service that
  // did not start.
  void SetUp() override { ASSERT_TRUE(cloud.ok()) << cloud.error(); }
  // A null body sends no data and an empty token sends no Authorization header, which is how the
  // request without a login is made. If curl yields no usable output, the status stays 0 and
  // matches no expected code.
  Answer send(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& token = "") {
    std::vector<std::string> argv = {"curl", "-s", "-m", "30", "--cacert", CloudCerts::shared().ca(), "-X", method,
                                     "-w", "\n%{http_code}", cloud.base() + path};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.is_null()) argv.insert(argv.end(), {"--data-binary", body.dump()});
    // The limit is longer than curl's own 30 seconds, so curl normally gives up first and still
    // reports.
    auto r = run(argv, std::chrono::seconds(40));
    Answer a;
    // The -w format puts the status after a newline behind the body, so the last newline is the
    // split even when the body contains others.
    size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(r.out.c_str() + nl + 1);
    auto parsed = kv::parseJSON(r.out.substr(0, nl));
    if (parsed) a.body = *parsed;
    return a;
  }
  std::string registerUser(const std::string& name) {
    Answer a = send("POST", "/v1/auth/register", {{"username", name}, {"password", "pw"}, {"deviceName", "d"}});
    return a.status == 200 ? a.body["token"].get<std::string>() : "";
  }
  // Only the vault id and the salt vary; the other fields stay equal, so two envelopes differ in
  // identity alone.
  static Json envelope(char id, char salt = 's') {
    return {{"version", 1}, {"vaultId", std::string(43, id)}, {"salt", std::string(22, salt)},
            {"nonce", std::string(16, 'n')}, {"ciphertext", std::string(22, 'c')}};
  }
  // An answer without an error object gives "", which the accepted rows of the vault table expect.
  static std::string code(const Answer& a) {
    return a.body.is_object() && a.body.contains("error") ? a.body["error"]["code"].get<std::string>() : "";
  }

  FakeCloud cloud;
};

}  // namespace

TEST_F(FakeCloudTest, WorkspaceRevisionsAndTokens) {
  std::string token = registerUser("ann");
  ASSERT_FALSE(token.empty());
  Answer a = send("GET", "/v1/workspace", nullptr, token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["revision"], 0);
  EXPECT_EQ(a.body["snapshot"].dump(), R"({"connections":[],"projects":[]})");
  std::vector<std::string> keys;
  for (auto& [k, v] : a.body.items()) keys.push_back(k);
  // This compares order too: sorted keys would put snapshot before updatedAt.
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "updatedAt", "snapshot"}));

  const Json snapshot = {{"connections", Json::array()}, {"projects", Json::array({{{"id", "p"}}})}};
  // The stored revision is still 0, so quoting 1 is refused; quoting 0 is accepted and moves it to
  // 1, after which 0 is stale.
  EXPECT_EQ(send("PUT", "/v1/workspace", {{"revision", 1}, {"snapshot", snapshot}}, token).status, 409);
  a = send("PUT", "/v1/workspace", {{"revision", 0}, {"snapshot", snapshot}}, token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["revision"], 1);
  EXPECT_EQ(a.body["snapshot"], snapshot);
  EXPECT_EQ(send("PUT", "/v1/workspace", {{"revision", 0}, {"snapshot", snapshot}}, token).status, 409);
  // Revision 1 is current here, so the refusal comes from the extra key and not from a conflict.
  EXPECT_EQ(send("PUT", "/v1/workspace", {{"revision", 1}, {"snapshot", snapshot}, {"x", 1}}, token).status, 400);

  // Another device's write, through the control port.
  cloud.control("PUT", "/users/ann/workspace", {{"revision", 7}, {"snapshot", snapshot}});
  EXPECT_EQ(send("GET", "/v1/workspace", nullptr, token).body["revision"], 7);

  EXPECT_EQ(send("GET", "/v1/workspace").status, 401);
  EXPECT_EQ(send("GET", "/v1/workspace", nullptr, "nope").status, 401);
  cloud.control("POST", "/users/ann/expire");
  EXPECT_EQ(send("GET", "/v1/workspace", nullptr, token).status, 401);
}

TEST_F(FakeCloudTest, VaultRevisionsIdentityAndValidation) {
  std::string token = registerUser("ann");
  ASSERT_FALSE(token.empty());
  Answer a = send("GET", "/v1/vault", nullptr, token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["revision"], 0);
  EXPECT_TRUE(a.body["envelope"].is_null());

  Json bad = envelope('a');
  bad["nonce"] = "short";
  Json extra = envelope('a');
  extra["more"] = 1;
  // The rows run in order against one vault. Refused rows leave the revision alone: the fourth row
  // moves it from 0 to 1, the next two quote 1 correctly but change the id or the salt, and the
  // last moves it to 2.
  struct Case {
    Json body;
    int status;
    std::string code;
  } cases[] = {
      {{{"envelope", bad}, {"revision", 0}}, 400, "INVALID_VAULT"},
      {{{"envelope", extra}, {"revision", 0}}, 400, "INVALID_VAULT"},
      {{{"envelope", envelope('a')}, {"revision", 3}}, 409, "VAULT_CONFLICT"},
      {{{"envelope", envelope('a')}, {"revision", 0}}, 200, ""},
      {{{"envelope", envelope('b')}, {"revision", 1}}, 409, "VAULT_IDENTITY_CONFLICT"},
      {{{"envelope", envelope('a', 't')}, {"revision", 1}}, 409, "VAULT_IDENTITY_CONFLICT"},
      {{{"envelope", envelope('a')}, {"revision", 1}}, 200, ""},
  };
  for (const auto& c : cases) {
    a = send("PUT", "/v1/vault", c.body, token);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(code(a), c.code) << c.body.dump();
  }
  // Here a still holds the answer to the last row.
  EXPECT_EQ(a.body["revision"], 2);
  EXPECT_EQ(a.body["envelope"], envelope('a'));

  // A vanished vault: revision 0 and no envelope take any identity again.
  cloud.control("PUT", "/users/ann/vault", {{"revision", 0}, {"envelope", nullptr}});
  // The same id was refused in the table while a vault with another id was stored.
  EXPECT_EQ(send("PUT", "/v1/vault", {{"envelope", envelope('b')}, {"revision", 0}}, token).status, 200);
}

TEST_F(FakeCloudTest, PasswordChangeRevokesTheOtherDevices) {
  std::string first = registerUser("ann");
  Answer second = send("POST", "/v1/auth/login", {{"username", "ann"}, {"password", "pw"}, {"deviceName", "e"}});
  ASSERT_EQ(second.status, 200);
  const std::string other = second.body["token"];
  EXPECT_EQ(send("POST", "/v1/auth/login", {{"username", "ann"}, {"password", "no"}, {"deviceName", "e"}}).status, 401);
  EXPECT_EQ(send("POST", "/v1/auth/password", {{"currentPassword", "no"}, {"newPassword", "pw2"}}, first).status, 400);
  EXPECT_EQ(send("POST", "/v1/auth/password", {{"currentPassword", "pw"}, {"newPassword", "pw2"}}, first).status, 200);
  EXPECT_EQ(send("GET", "/v1/account", nullptr, first).status, 200);
  // The password was changed with the first token, so that one survives and the second login's
  // token is revoked, leaving one device of two.
  EXPECT_EQ(send("GET", "/v1/account", nullptr, other).status, 401);
  Answer account = send("GET", "/v1/account", nullptr, first);
  EXPECT_EQ(account.body["devices"].size(), 1u);
  EXPECT_EQ(send("POST", "/v1/auth/logout", nullptr, first).status, 200);
  EXPECT_EQ(send("GET", "/v1/account", nullptr, first).status, 401);
}
