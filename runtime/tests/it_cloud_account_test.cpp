// The cloud account through the socket against the fake cloud service: sign-in, devices,
// password, the automatic-sync switch, sign-out, and how every failed exchange is reported.
#include "base/json.hpp"
#include "src/cloud_endpoint.hpp"
#include "support/fake_cloud.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kvtest;
using kv::Json;

namespace {

// 13 MiB, or 13631488 bytes. The tests pad one reply to exactly this size, which must be read, and
// others to one byte more, which must be refused.
constexpr size_t kLimit = 13u << 20;

// A file that cannot be examined gives 0, so a missing file fails a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Gives each test its own data folder, fake service and runtime. Members are destroyed in reverse
// order, so the runtime ends before the service it talks to, and the folder goes last.
class CloudAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, which would otherwise use a null rt.
    if (!kv::cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
    ASSERT_TRUE(cloud.ok()) << cloud.error();
    rt = start(tmp / "a");
    ASSERT_TRUE(rt);
  }
  // ASSERT macros return without a value and cannot be used here, so a failed start is recorded
  // and null returned; callers must check the pointer.
  std::unique_ptr<CloudRuntime> start(const std::string& dir) {
    auto r = std::make_unique<CloudRuntime>(dir, cloud.base(), CloudCerts::shared().ca());
    if (!r->waitReady()) {
      ADD_FAILURE() << "runtime did not start: " << r->child().stderrText();
      return nullptr;
    }
    return r;
  }
  // The password is the same for every user, and the password tests below name it as the current
  // one.
  Json signIn(CloudRuntime& r, const std::string& method, const std::string& user = "ann",
              const std::string& device = "laptop") {
    return r.call(method, {{"username", user}, {"password", "correct horse"}, {"deviceName", device}});
  }
  // The argument is a data folder, not a file; without one, the folder of rt is read.
  std::string file(const std::string& dir = "") { return readFile((dir.empty() ? tmp / "a" : dir) + "/cloud-private.json"); }
  // Tests compare this count before and after a call to tell whether anything was sent.
  size_t requests() { return cloud.log().size(); }

  TempDir tmp;
  FakeCloud cloud;
  std::unique_ptr<CloudRuntime> rt;
};

}  // namespace

TEST_F(CloudAccountTest, FreshStatusSignInAndDevicesFromTwoDataFolders) {
  // The reply is compared as text, so the order of its keys is part of the check.
  EXPECT_EQ(rt->call("cloud.status").dump(),
            R"({"result":{"backgroundSync":true,"connected":false,"endpoint":")" + cloud.base() +
                R"(","revision":0,"autoSync":false}})");

  Json reg = signIn(*rt, "cloud.register");
  ASSERT_TRUE(reg.contains("result")) << reg.dump();
  auto other = start(tmp / "b");
  ASSERT_TRUE(other);
  Json login = signIn(*other, "cloud.login", "ann", "desktop");
  ASSERT_TRUE(login.contains("result")) << login.dump();
  // Registering and signing in must answer with the same shape, down to the order of the keys.
  for (const Json* j : {&reg, &login}) {
    const Json& s = (*j)["result"];
    EXPECT_TRUE(s["connected"].get<bool>());
    EXPECT_EQ(s["user"]["username"], "ann");
    EXPECT_TRUE(s["deviceId"].is_string() && s["expiresAt"].is_string()) << s.dump();
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"backgroundSync", "connected", "endpoint", "user", "deviceId",
                                              "expiresAt", "revision", "autoSync"}));
  }
  const std::string mine = reg["result"]["deviceId"], theirs = login["result"]["deviceId"];

  std::string saved = file();
  auto doc = kv::parseJSON(saved);
  ASSERT_TRUE(doc) << saved;
  // Encoding the parsed file again must give the same bytes, so the file holds no white space
  // between its tokens.
  EXPECT_EQ(saved, *kv::encodeJSON(*doc)) << "compact";
  EXPECT_EQ(modeOf(tmp / "a/cloud-private.json"), 0600u);
  // Kept for the search at the end of the test, which looks for this text in everywhere it must
  // not appear.
  const std::string token = (*doc)["token"];
  EXPECT_EQ((*doc)["deviceId"], mine);

  Json devices = rt->result("cloud.devices");
  ASSERT_EQ(devices["devices"].size(), 2u) << devices.dump();
  EXPECT_EQ(devices["deviceId"], mine);
  EXPECT_EQ(devices["devices"][1]["id"], theirs);
  EXPECT_EQ(devices["devices"][1]["name"], "desktop");

  // Revoking the other device keeps this one; the other is signed out at its next request.
  EXPECT_EQ(rt->call("cloud.revoke", {{"deviceId", theirs}}).dump(), R"({"result":{"ok":true}})");
  EXPECT_TRUE(rt->result("cloud.status")["connected"].get<bool>());
  // The other runtime is not told of the revocation. Its next request is refused, and that refusal
  // clears its account, leaving only the two default fields in its file.
  EXPECT_EQ(other->errorOf("cloud.devices"), "CLOUD_AUTH_REQUIRED Cloud credentials expired or were not accepted");
  EXPECT_EQ(file(tmp / "b"), R"({"revision":0,"autoSync":false})");

  // An id with "/" and "?" travels as one escaped segment.
  EXPECT_EQ(rt->errorOf("cloud.revoke", {{"deviceId", "a/b?c;d,e"}}), "CLOUD_UNAVAILABLE Harrowmerle Cloud is unavailable; try again");
  // "/" becomes %2F, "?" %3F, ";" %3B and "," %2C, so no part of the id can act as a path
  // separator or start a query.
  EXPECT_EQ(cloud.log().back()["path"], "/v1/devices/a%2Fb%3Fc%3Bd%2Ce");
  // An id with a blank in front is refused rather than trimmed.
  EXPECT_EQ(rt->errorOf("cloud.revoke", {{"deviceId", " padded"}}), "INVALID_PARAMS A device ID is required");

  // Revoking this device's own id signs it out here at once, without waiting for a refused
  // request.
  EXPECT_EQ(rt->call("cloud.revoke", {{"deviceId", mine}}).dump(), R"({"result":{"ok":true}})");
  EXPECT_FALSE(rt->result("cloud.status")["connected"].get<bool>());
  EXPECT_EQ(file(), R"({"revision":0,"autoSync":false})");

  // The token went only into the file and the Authorization header.
  for (const Json& entry : cloud.log()) EXPECT_EQ(entry.dump().find(token), std::string::npos);
  // The replies to the caller must not carry the token either, nor may the runtime's two output
  // streams.
  for (const Json* j : {&reg, &login, &devices}) EXPECT_EQ(j->dump().find(token), std::string::npos);
  EXPECT_EQ(rt->child().stderrText().find(token), std::string::npos);
  EXPECT_EQ(rt->child().stdoutText().find(token), std::string::npos);
}

TEST_F(CloudAccountTest, PasswordAndAutomaticSyncSwitch) {
  EXPECT_EQ(rt->errorOf("cloud.configure", {{"autoSync", false}}), "CLOUD_AUTH_REQUIRED Sign in to Harrowmerle Cloud");
  ASSERT_TRUE(signIn(*rt, "cloud.register").contains("result"));
  const std::string before = file();

  // A wrong current password is reported as bad details, not as a refused token, so the device
  // stays signed in.
  EXPECT_EQ(rt->errorOf("cloud.password", {{"currentPassword", "wrong"}, {"newPassword", "new one"}}),
            "CLOUD_INVALID_PARAMS Cloud did not accept these details");
  EXPECT_TRUE(rt->result("cloud.status")["connected"].get<bool>());
  // A new password of blanks gives INVALID_PARAMS without the CLOUD_ prefix, unlike the refusal by
  // the service above.
  EXPECT_EQ(rt->errorOf("cloud.password", {{"currentPassword", "correct horse"}, {"newPassword", " "}}),
            "INVALID_PARAMS Current and new passwords are required");
  EXPECT_EQ(rt->call("cloud.password", {{"currentPassword", "correct horse"}, {"newPassword", "new one"}}).dump(),
            R"({"result":{"ok":true}})");
  EXPECT_EQ(file(), before) << "the token is kept";
  // An authenticated request after the change shows that the service still accepts the kept token.
  EXPECT_TRUE(rt->result("cloud.devices").contains("devices"));

  // Switching on is refused before a first sync, while switching off is accepted at any time once
  // signed in, even if it changes nothing.
  EXPECT_EQ(rt->errorOf("cloud.configure", {{"autoSync", true}}),
            "CLOUD_SYNC_REQUIRED Synchronize once before enabling automatic sync");
  Json off = rt->call("cloud.configure", {{"autoSync", false}});
  ASSERT_TRUE(off.contains("result")) << off.dump();
  EXPECT_FALSE(off["result"]["autoSync"].get<bool>());
  EXPECT_EQ(file(), before);

  EXPECT_EQ(rt->errorOf("cloud.login", {{"username", "ann"}, {"password", ""}, {"deviceName", "x"}}),
            "INVALID_PARAMS Username, password or device name is invalid");
  // Parameters that are not an object are refused before the method name is looked up, so the same
  // unknown method gives two different errors.
  EXPECT_EQ(rt->errorOf("cloud.nothing", "x"), "INVALID_PARAMS Invalid request parameters");
  EXPECT_EQ(rt->errorOf("cloud.nothing"), "METHOD_NOT_FOUND Unknown cloud method");
  EXPECT_EQ(rt->errorOf("cloud.sync", {{"resolution", "both"}}), "INVALID_PARAMS Resolution must be local or remote");
}

// Each injected reply gives its own code and message, and changes neither the file nor the status.
TEST_F(CloudAccountTest, InjectedRepliesAreReportedAndChangeNothing) {
  ASSERT_TRUE(signIn(*rt, "cloud.register").contains("result"));
  const std::string account = "/v1/account", login = "/v1/auth/login", reg = "/v1/auth/register";
  const std::string params = R"({"username":"ann","password":"correct horse","deviceName":"again"})";
  const Json newUser = {{"username", "bob"}, {"password", "pw"}, {"deviceName", "d"}};
  // The 21 entries are well formed, so the reply passes the shape check and must fail with the
  // account mismatch message instead.
  Json many = Json::array();
  for (int i = 0; i < 21; ++i)
    many.push_back({{"id", "dev_" + std::to_string(i)}, {"name", "n"}, {"createdAt", "x"}, {"expiresAt", "y"}});
  const std::string invalidParams = "CLOUD_INVALID_PARAMS Cloud did not accept these details";
  const std::string unavailable = "CLOUD_UNAVAILABLE Harrowmerle Cloud is unavailable; try again";
  const std::string invalid = "CLOUD_INVALID_DATA Cloud returned an invalid response";
  const std::string tooLarge = "CLOUD_INVALID_DATA Cloud response exceeds limits";
  // The same reply is used for a sign-in and a registration. Only the registration passes the
  // service's code on; the sign-in reports the general message for status 400.
  const Json capacity = {{"status", 400}, {"body", R"({"error":{"code":"REGISTRATION_CAPACITY"}})"}};
  // Each row gives the call, the request path its fault applies to, the fault and the expected
  // error. The status usually decides: a 422 whose body says VAULT_CONFLICT still gives the
  // general message. Size goes before status: a 500 with a body over the limit is reported as too
  // large.
  struct Case {
    std::string method;
    Json params;
    std::string path;
    Json fault;
    std::string want;
  } cases[] = {
      {"cloud.devices", {}, account, {{"status", 400}}, invalidParams},
      {"cloud.devices", {}, account, {{"status", 422}, {"body", R"({"error":{"code":"VAULT_CONFLICT"}})"}}, invalidParams},
      {"cloud.devices", {}, account, {{"status", 403}}, "CLOUD_ACCESS_DENIED Cloud access or invitation was not accepted"},
      {"cloud.devices", {}, account, {{"status", 409}}, "CLOUD_CONFLICT Cloud data changed; refresh and try again"},
      {"cloud.devices", {}, account, {{"status", 429}}, "CLOUD_RATE_LIMITED Too many cloud requests; try again later"},
      {"cloud.devices", {}, account, {{"status", 500}}, unavailable},
      {"cloud.devices", {}, account, {{"status", 302}, {"headers", {{"Location", cloud.base() + account}}}}, unavailable},
      {"cloud.devices", {}, account, {{"merge", {{"extra", 1}}}}, invalid},
      {"cloud.devices", {}, account, {{"append", " {}"}}, invalid},
      {"cloud.devices", {}, account, {{"status", 200}, {"body", ""}}, invalid},
      {"cloud.devices", {}, account, {{"merge", {{"devices", many}}}}, "CLOUD_INVALID_DATA Cloud account response did not match this device"},
      {"cloud.devices", {}, account, {{"size", kLimit + 1}}, tooLarge},
      {"cloud.devices", {}, account, {{"status", 500}, {"body", ""}, {"size", kLimit + 1}}, tooLarge},
      {"cloud.login", *kv::parseJSON(params), login, {{"merge", {{"user", {{"extra", 1}}}}}}, invalid},
      {"cloud.login", *kv::parseJSON(params), login, {{"merge", {{"expiresAt", "2000-01-01T00:00:00Z"}}}},
       "CLOUD_INVALID_DATA Cloud returned invalid device credentials"},
      {"cloud.login", *kv::parseJSON(params), login, capacity, invalidParams},
      {"cloud.login", *kv::parseJSON(params), login, {{"status", 401}}, "CLOUD_AUTH_REQUIRED Cloud credentials expired or were not accepted"},
      {"cloud.register", newUser, reg, capacity,
       "REGISTRATION_CAPACITY Free registration is temporarily at capacity; try again later"},
  };
  for (const auto& c : cases) {
    const std::string before = file();
    const std::string status = rt->result("cloud.status").dump();
    // Counted after the status call, so that only the request of the call under test can add to
    // it.
    const size_t sent = requests();
    Json f = c.fault;
    // The fault is tied to the path of this call, so it cannot be used up by a request to another
    // one.
    f["match"] = {{"path", c.path}};
    cloud.fault(f);
    EXPECT_EQ(rt->errorOf(c.method, c.params), c.want) << c.fault.dump();
    // The 302 row points back at the same path, so following it would show here as a second
    // request.
    EXPECT_EQ(requests(), sent + 1) << "one request, no redirect followed: " << c.fault.dump();
    EXPECT_EQ(file(), before) << c.fault.dump();
    // The status is compared whole, so a failed exchange may not leave an error in it either.
    EXPECT_EQ(rt->result("cloud.status").dump(), status) << c.fault.dump();
  }
  // A reply of exactly the limit, padded with white space, is read.
  cloud.fault({{"match", {{"path", account}}}, {"size", kLimit}});
  EXPECT_TRUE(rt->result("cloud.devices").contains("devices"));
}

TEST_F(CloudAccountTest, RejectedTokenSignsOutButRejectedSignInChangesNothing) {
  ASSERT_TRUE(signIn(*rt, "cloud.register").contains("result"));
  const std::string before = file();
  // A 401 to a sign-in speaks about the details just given, not about the stored token, so the
  // account already signed in must survive it.
  cloud.fault({{"match", {{"path", "/v1/auth/login"}}}, {"status", 401}});
  EXPECT_EQ(rt->errorOf("cloud.login", {{"username", "ann"}, {"password", "x"}, {"deviceName", "d"}}),
            "CLOUD_AUTH_REQUIRED Cloud credentials expired or were not accepted");
  EXPECT_EQ(file(), before);

  // The same status on an authenticated request means the token itself is refused: the file falls
  // back to its signed-out form, and the status keeps the code as its error.
  cloud.fault({{"match", {{"path", "/v1/account"}}}, {"status", 401}});
  EXPECT_EQ(rt->errorOf("cloud.devices"), "CLOUD_AUTH_REQUIRED Cloud credentials expired or were not accepted");
  EXPECT_EQ(file(), R"({"revision":0,"autoSync":false})");
  Json status = rt->result("cloud.status");
  EXPECT_FALSE(status["connected"].get<bool>());
  EXPECT_EQ(status["error"], "CLOUD_AUTH_REQUIRED");
  // A later sign-in clears the error.
  ASSERT_TRUE(signIn(*rt, "cloud.login").contains("result"));
  EXPECT_FALSE(rt->result("cloud.status").contains("error"));
}

TEST_F(CloudAccountTest, SignOutLocallyWhenTheServiceCannotConfirm) {
  // With no account there is nothing to revoke, so signing out succeeds without a request.
  const size_t sent = requests();
  EXPECT_EQ(rt->call("cloud.logout").dump(), R"({"result":{"ok":true}})");
  EXPECT_EQ(requests(), sent) << "signed out: nothing is sent";

  // An expired token: reported as not connected, never sent, signed out locally.
  ASSERT_TRUE(signIn(*rt, "cloud.register").contains("result"));
  auto doc = *kv::parseJSON(file());
  doc["expiresAt"] = "2001-02-03T04:05:06Z";
  doc["autoSync"] = true;
  // The runtime must have ended before its file is edited, so that it cannot write over the edit;
  // the new runtime then reads the edited state.
  rt.reset();
  // The background pass this state allows finds the service unavailable and changes nothing.
  cloud.fault({{"match", {{"path", "/v1/workspace"}}}, {"count", 100}, {"status", 503}, {"body", ""}});
  writeFile(tmp / "a/cloud-private.json", *kv::encodeJSON(doc));
  rt = start(tmp / "a");
  ASSERT_TRUE(rt);
  Json status = rt->result("cloud.status");
  EXPECT_FALSE(status["connected"].get<bool>());
  EXPECT_EQ(status["error"], "CLOUD_AUTH_REQUIRED");
  // The status shows the switch as off while the account is expired, although the file still says
  // true.
  EXPECT_FALSE(status["autoSync"].get<bool>());
  EXPECT_FALSE(status.contains("user"));
  EXPECT_TRUE((*kv::parseJSON(file()))["autoSync"].get<bool>()) << "the stored value is kept";
  // This wording is the one given when no account is connected, not the one for a token the
  // service refused.
  EXPECT_EQ(rt->errorOf("cloud.devices"), "CLOUD_AUTH_REQUIRED Sign in to Harrowmerle Cloud");
  const size_t before = requests();
  const std::string localOnly =
      "CLOUD_LOGOUT_LOCAL_ONLY Signed out on this device; remote revocation could not be confirmed. Revoke the "
      "device from another signed-in device";
  // The local sign-out is carried out even though the call returns an error, which tells the user
  // that the device may still be listed at the service.
  EXPECT_EQ(rt->errorOf("cloud.logout"), localOnly);
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(file(), R"({"revision":0,"autoSync":false})");

  // The service gone: still signed out here.
  ASSERT_TRUE(signIn(*rt, "cloud.login").contains("result"));
  // Now the token is valid but the service cannot be reached, and the outcome must be the same as
  // with the expired token.
  cloud.stop();
  EXPECT_EQ(rt->errorOf("cloud.logout"), localOnly);
  EXPECT_EQ(file(), R"({"revision":0,"autoSync":false})");
  // The failed revocation is reported once, in the reply, and does not stay in the status.
  EXPECT_FALSE(rt->result("cloud.status").contains("error"));
}

TEST_F(CloudAccountTest, AReplyHeldPastTheLimitIsUnavailableAfter25Seconds) {
  ASSERT_TRUE(signIn(*rt, "cloud.register").contains("result"));
  const std::string before = file();
  // The reply is held for 40 seconds, longer than the upper bound below, so a runtime that simply
  // waited for it would fail the test.
  cloud.fault({{"match", {{"path", "/v1/account"}}}, {"delay", 40}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rt->errorOf("cloud.devices"), "CLOUD_UNAVAILABLE Harrowmerle Cloud is unavailable; try again");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound leaves half a second for timer tolerance; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 24.5);
  EXPECT_LT(took, 35.0);
  EXPECT_EQ(file(), before);
}

// Certificates that do not verify end the exchange before any request reaches the service.
TEST(CloudTLS, ForeignOrMisnamedCertificatesAreRefused) {
  if (!kv::cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
  for (const char* cert : {"foreign", "wrongname"}) {
    FakeCloud cloud(cert);
    ASSERT_TRUE(cloud.ok()) << cloud.error();
    TempDir tmp;
    // The runtime is given the test CA to trust, so a refusal comes from the certificate shown and
    // not from a lack of any trusted root.
    CloudRuntime rt(tmp / "d", cloud.base(), CloudCerts::shared().ca());
    ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
    EXPECT_EQ(rt.errorOf("cloud.register", {{"username", "ann"}, {"password", "pw"}, {"deviceName", "d"}}),
              "CLOUD_UNAVAILABLE Harrowmerle Cloud is unavailable; try again")
        << cert;
    // An empty log means that the user name and password never left in a request.
    EXPECT_EQ(cloud.log().size(), 0u) << cert;
  }
}

namespace {

// What the runtime prints when it refuses a damaged cloud-private.json: the file and the way past it.
std::string damagedState(const std::string& what, const std::string& file) {
  return "Kestrelvane runtime: " + what + " in " + file +
         ". Moving this file aside signs this device out of the cloud account and keeps every local connection and "
         "project.\n";
}

}  // namespace

TEST(CloudStartup, PrivateStateIsCheckedAndProtected) {
  if (!kv::cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
  const std::string user = R"("user":{"id":"user_1","username":"ann"})";
  // The closing brace is left off so that each case can append fields or just "}". The blank
  // before "projects" is deliberate: it would vanish if the base were parsed and encoded again,
  // which the check for an unchanged write-back below relies on.
  const std::string signedIn = R"({"token":"t",)" + user + R"(,"deviceId":"dev_1","expiresAt":"2099-01-01T00:00:00Z","revision":3,"autoSync":true,"base":{"connections":[], "projects":[]})";
  const std::string digest(64, 'a');
  const std::string state = "Invalid private cloud state", revision = "Invalid private cloud revision",
                    base = "Invalid saved cloud base";
  // The error is the fixed part of the expected message. Among the revisions, 9007199254740992 is
  // 2^53, one more than the largest integer a double holds exactly along with all below it, and
  // 1.5 fails earlier, as malformed state.
  struct Case {
    std::string file;
    std::string err;  // empty: starts
  } cases[] = {
      {"{", state},
      {"", state},
      {"[]", state},
      {R"({"token":"t","deviceId":"dev_1","revision":0,"autoSync":false})", state},
      {R"({"token":"t",)" + user + R"(,"revision":0,"autoSync":false})", state},
      {R"({"token":"t\u0001",)" + user + R"(,"deviceId":"dev_1","revision":0,"autoSync":false})", state},
      {R"({"revision":9007199254740992,"autoSync":false})", revision},
      {R"({"revision":-1})", revision},
      {R"({"revision":1.5})", state},
      {R"({"revision":5,"autoSync":true,"lastSyncAt":"2026-01-01T00:00:00Z","unknown":[1]})", ""},
      {signedIn + R"(,"base":{"connections":[]}})", base},
      {signedIn + R"(,"upload":{"digest":"abc"}})", base},
      {signedIn + R"(,"upload":{"digest":")" + digest + R"(","base":{"connections":[{"id":"c"}],"projects":[]}}})", base},
      {signedIn + R"(,"upload":[]})", state},
      {signedIn + "}", ""},
      {signedIn + R"(,"upload":{"digest":")" + digest + R"(","base":{"connections":[],"projects":[]}}})", ""},
      {signedIn + R"(,"upload":{"digest":")" + digest + R"(","sent":{"connections":{"c":"abc"},"projects":{}}}})", state},
      {signedIn + R"(,"upload":{"digest":")" + digest + R"(","sent":{"connections":{}}}})", state},
      {signedIn + R"(,"upload":{"digest":")" + digest + R"(","sent":{"connections":{"c":")" + digest +
           R"("},"projects":{}}}})",
       ""},
  };
  FakeCloud cloud;
  ASSERT_TRUE(cloud.ok()) << cloud.error();
  for (const auto& c : cases) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "d");
    chmod((tmp / "d").c_str(), 0700);
    writeFile(tmp / "d/cloud-private.json", c.file);
    // The file starts out readable by everyone, so the 0600 found after the start is the runtime's
    // own doing.
    chmod((tmp / "d/cloud-private.json").c_str(), 0644);
    CloudRuntime rt(tmp / "d", cloud.base(), CloudCerts::shared().ca());
    if (!c.err.empty()) {
      auto code = rt.child().wait(std::chrono::seconds(20));
      // A runtime that is still running after 20 seconds gives -1, which cannot be mistaken for
      // the expected exit status 1.
      EXPECT_EQ(code.value_or(-1), 1) << c.file;
      // The whole error output is compared, so nothing else may be printed beside the message.
      EXPECT_EQ(rt.child().stderrText(), damagedState(c.err, tmp / "d/cloud-private.json")) << c.file;
      continue;
    }
    ASSERT_TRUE(rt.waitReady()) << c.file << ": " << rt.child().stderrText();
    EXPECT_EQ(modeOf(tmp / "d/cloud-private.json"), 0600u) << c.file;
    Json status = rt.result("cloud.status");
    // This case had revision 5, automatic sync and a sync time, and all of them must be dropped
    // because no account goes with them.
    if (c.file.find("token") == std::string::npos) {
      // No token: nothing else survives.
      EXPECT_EQ(status["revision"], 0) << status.dump();
      EXPECT_FALSE(status["autoSync"].get<bool>());
      EXPECT_FALSE(status.contains("lastSyncAt"));
    } else {
      EXPECT_TRUE(status["connected"].get<bool>()) << status.dump();
      EXPECT_EQ(status["revision"], 3);
      // Changing the switch makes the runtime write the file, which lets the test see how the
      // fields it did not change are written back.
      ASSERT_TRUE(rt.call("cloud.configure", {{"autoSync", false}}).contains("result"));
      // A change writes the saved base, and an upload record, back as they were read.
      const std::string saved = readFile(tmp / "d/cloud-private.json");
      EXPECT_NE(saved.find(R"(,"base":{"connections":[], "projects":[]})"), std::string::npos) << saved;
      // The text compared runs from "upload" to the end of the case without its last character,
      // the brace that closes the whole object, since other fields may follow in the written file.
      const size_t upload = c.file.find(R"("upload":)");
      if (upload != std::string::npos)
        EXPECT_NE(saved.find(c.file.substr(upload, c.file.size() - upload - 1)), std::string::npos) << saved;
      else
        EXPECT_EQ(saved.find("upload"), std::string::npos) << saved;
    }
  }
}

// A state file that opens but cannot be read is invalid state, not an unreadable one: the
// runtime starts in a mount namespace of its own where the file is its own /proc/PID/mem, which
// opens as a regular file and fails every read at offset 0.
TEST(CloudStartup, AReadErrorOfThePrivateStateIsInvalidState) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  TempDir tmp;
  std::filesystem::create_directories(tmp / "d");
  chmod((tmp / "d").c_str(), 0700);
  writeFile(tmp / "d/cloud-private.json", "{}");
  chmod((tmp / "d/cloud-private.json").c_str(), 0600);
  // Inside sh -c, $0 is the state file and $@ the runtime with its arguments. exec keeps the
  // process id, so /proc/$$/mem becomes the runtime's own memory file. Private propagation keeps
  // the bind mount from showing outside this namespace.
  writeFile(tmp / "run.sh", "#!/bin/sh\nexec unshare -m --propagation private sh -c 'mount --bind /proc/$$/mem \"$0\" && exec \"$@\"' " +
                                tmp / "d/cloud-private.json" + " " + runtimeBinary() + " \"$@\"\n");
  chmod((tmp / "run.sh").c_str(), 0700);
  RuntimeProcess rt(tmp / "d", "", tmp / "run.sh");
  auto code = rt.child().wait(std::chrono::seconds(20));
  EXPECT_EQ(code.value_or(-1), 1);
  // The file opened, so the message must be the one for invalid state, with the same advice as for
  // damaged JSON.
  EXPECT_EQ(rt.child().stderrText(), damagedState("Invalid private cloud state", tmp / "d/cloud-private.json"));
}

// KV_TEST_HOOKS as the tree is configured now (its CMakeCache.txt), which a test binary built
// before the tree was configured again does not know.
static bool treeConfiguredWithTestHooks() {
  std::ifstream cache(std::string(KV_BINARY_DIR) + "/CMakeCache.txt");
  std::string line;
  // A cache line has the form NAME:TYPE=VALUE, as in KV_TEST_HOOKS:BOOL=ON, and only the exact
  // value ON counts as switched on.
  while (std::getline(cache, line))
    if (line.rfind("KV_TEST_HOOKS:", 0) == 0) return line.substr(line.find('=') + 1) == "ON";
  // A cache that cannot be opened, or one without the entry, counts as switched off.
  return false;
}

// The run command's build (KV_TEST_HOOKS off) never reads the test variables; in the test tree
// this check is skipped, and the sanitizer tree's unit test covers the library. scripts/run.sh
// builds only the programs of the tree it configures with the option off, so a test binary left
// from the test build says so rather than skip the check.
TEST(CloudTestHooks, ABuildWithoutThemIgnoresTheVariables) {
  ASSERT_EQ(treeConfiguredWithTestHooks(), kv::cloudTestHooksBuilt())
      << "this test binary is older than the tree's configuration: build the tests again (cmake --build "
      << KV_BINARY_DIR << ")";
  if (kv::cloudTestHooksBuilt()) GTEST_SKIP() << "this tree reads the test variables by design";
  FakeCloud cloud;
  ASSERT_TRUE(cloud.ok()) << cloud.error();
  TempDir tmp;
  // The runtime is started with the fake service's address just as in the other tests; this time
  // the address must have no effect.
  CloudRuntime rt(tmp / "d", cloud.base(), CloudCerts::shared().ca());
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  // The expected address is the one compiled into the library this test links.
  auto build = kv::cloudEndpointFromBuild();
  ASSERT_TRUE(build.ok());
  Json status = rt.result("cloud.status");
  EXPECT_EQ(status["endpoint"], build->base);
  EXPECT_NE(status["endpoint"], cloud.base());
  // A correct status alone would not show that the fake service was left alone, so its log is
  // checked too.
  EXPECT_EQ(cloud.log().size(), 0u);
}

// The certificates' folder holds the test CA's private key: it goes when the process that made it
// ends, and a forked child that ends leaves its parent's in place.
TEST(CloudCerts, GoWithTheProcessThatMadeThem) {
  int out[2];
  // Close-on-exec keeps the pipe out of any program started from either process; one that held the
  // write end would keep the parent from seeing the end of the data.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    const std::string dir = CloudCerts::shared().dir;
    bool written = write(out[1], dir.data(), dir.size()) == static_cast<ssize_t>(dir.size());
    // std::exit runs static destructors and exit handlers, which _exit would skip, so a clean-up
    // tied to the end of the process gets to run in the child.
    std::exit(written && !dir.empty() ? 0 : 1);
  }
  // The parent must close its own write end, or the read loop below would never reach the end of
  // the data.
  close(out[1]);
  std::string childDir;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) childDir.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = -1;
  // Once the child has been waited for, its exit handlers have finished, so the folder can be
  // checked without a race.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(childDir.empty());
  // Which branch runs depends on the tests before this one. If the certificates were made before
  // the fork, both processes name the same folder, and it must remain. If this test runs alone,
  // the child makes its own, and that one must be gone.
  if (CloudCerts::shared().dir == childDir)
    EXPECT_TRUE(std::filesystem::exists(childDir)) << "this process made them before the fork";
  else
    EXPECT_FALSE(std::filesystem::exists(childDir)) << "the child made them and has ended";
}

TEST_F(CloudAccountTest, SignInStartsOverEvenForTheSameAccount) {
  ASSERT_TRUE(signIn(*rt, "cloud.register").contains("result"));
  auto doc = *kv::parseJSON(file());
  const std::string userId = doc["user"]["id"];
  // The file is edited to look like that of an account that has synced before, so that there is
  // something for the next sign-in to reset.
  doc["lastSyncAt"] = "2026-01-01T00:00:00Z";
  doc["revision"] = 5;
  doc["autoSync"] = true;
  doc["base"] = {{"connections", Json::array()}, {"projects", Json::array()}};
  rt.reset();
  // The background pass this state allows finds the service unavailable and changes nothing.
  cloud.fault({{"match", {{"path", "/v1/workspace"}}}, {"count", 100}, {"status", 503}, {"body", ""}});
  writeFile(tmp / "a/cloud-private.json", *kv::encodeJSON(doc));
  rt = start(tmp / "a");
  ASSERT_TRUE(rt);
  Json before = rt->result("cloud.status");
  // This shows that the edited state was really loaded; without it, the zero revision after the
  // sign-in would prove nothing.
  EXPECT_EQ(before["revision"], 5);
  EXPECT_TRUE(before["autoSync"].get<bool>());

  Json again = signIn(*rt, "cloud.login");
  ASSERT_TRUE(again.contains("result")) << again.dump();
  // The user is the same one, so the reset below cannot be put down to a change of account.
  EXPECT_EQ(again["result"]["user"]["id"], userId);
  EXPECT_EQ(again["result"]["revision"], 0);
  EXPECT_FALSE(again["result"]["autoSync"].get<bool>());
  EXPECT_FALSE(again["result"].contains("lastSyncAt"));
  auto saved = *kv::parseJSON(file());
  // A base left over from before the sign-in would be taken as already agreed in the next sync, so
  // it must be gone from the file too.
  EXPECT_FALSE(saved.contains("base")) << file();
  EXPECT_FALSE(saved.contains("lastSyncAt"));
  // Signing in again must store the newly issued token in place of the old one.
  EXPECT_NE(saved["token"], doc["token"]);
}
