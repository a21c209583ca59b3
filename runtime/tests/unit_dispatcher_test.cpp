// The dispatcher's guards, routing and inline methods, and the update handshake, called the way
// the socket protocol calls them.
#include "base/json.hpp"
#include "src/server.hpp"
#include "support/process.hpp"
#include "support/server_access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

using kv::Json;
using kv::Server;
using kv::ServerTestAccess;

namespace {

// gtest builds a new fixture object for each test, so every TEST_F starts with its own temporary
// directory and its own server. Sessions, tokens and catalogue entries added in one test never
// reach another.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::NewWithVaultKeyProvider(tmp / "data", nullptr);
    // A fatal assertion in SetUp makes gtest skip the test body, so no test runs against a null
    // server.
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(*s);
  }
  // The reply body as the client receives it.
  std::string call(const std::string& actor, const std::string& method, const std::string& params = "",
                   const std::string& client = "mcp") {
    // Server::Call takes the client before the method, while this helper takes it last so that it
    // can default to "mcp".
    auto r = server->Call(actor, client, method, params);
    // Only the code and message of toRPC() go into an error body. The tests compare whole strings,
    // so the key order here has to match the text that error() builds.
    Json out = r.ok() ? Json{{"result", *r}} : Json{{"error", {{"code", r.error().toRPC().code},
                                                             {"message", r.error().toRPC().message}}}};
    return *kv::encodeJSON(out);
  }
  // The text is joined without JSON escaping, so neither argument may contain a quote, a backslash
  // or a control character.
  static std::string error(const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}";
  }
  // Each success changes the server: from then on it refuses ordinary calls until the token is
  // cancelled or expires. A refused prepare gives an empty string, which callers check before they
  // use the token.
  std::string token() {
    auto r = server->Call("human", "", "update.prepare", "");
    return r.ok() ? (*r)["token"].get<std::string>() : "";
  }

  // Members are destroyed in reverse order, so the server goes first, while its data directory
  // still belongs to a live TempDir. Swapping these two lines would reverse that.
  kvtest::TempDir tmp;
  std::unique_ptr<Server> server;
};

}  // namespace

TEST_F(DispatcherTest, GuardOrderAndRouting) {
  // The mcp actor gets this same answer for key.list, which exists, and for no.such, which does
  // not. The exposure check therefore comes before the method look-up.
  const std::string notExposed = error("FORBIDDEN", "This method is not exposed to MCP");
  const std::string unknown = error("METHOD_NOT_FOUND", "Unknown method");
  // The rows share one server and run in order. Each update.prepare row is refused, by its actor
  // or by its "[]" parameters, so no token is left behind to turn later rows into
  // UPDATE_IN_PROGRESS. The key.list and session.list rows show that a method without parameters
  // ignores what it is sent, even an array or a bare string.
  struct Case { std::string actor, method, params, want; } cases[] = {
      {"Human", "session.list", "", error("FORBIDDEN", "Unknown actor")},
      {"", "update.prepare", "", error("FORBIDDEN", "Unknown actor")},
      {"mcp", "key.list", "", notExposed},
      {"mcp", "session.open", "", notExposed},
      {"mcp", "no.such", "", notExposed},
      {"mcp", "Session.list", "", notExposed},
      {"mcp", "update.cancel", "", error("FORBIDDEN", "This action is available only in the Kestrelvane app")},
      {"human", "", "", unknown},
      {"human", "no.such", "", unknown},
      {"human", "Session.list", "", unknown},
      {"human", "cloud.nothing", "", error("METHOD_NOT_FOUND", "Unknown cloud method")},
      {"human", "cloud.vault.x", "", error("CLOUD_AUTH_REQUIRED", "Sign in to Harrowmerle Cloud")},
      {"human", "key.list", "[1,2]", R"({"result":[]})"},
      {"mcp", "session.list", "\"anything\"", R"({"result":[]})"},
      {"human", "operation.list", "", R"({"result":[]})"},
      {"human", "operation.list", R"({"includeOutput":1})", error("INVALID_PARAMS", "Invalid request parameters")},
      {"human", "connection.delete", R"({"id":"conn_x"})", error("NOT_FOUND", "Connection not found")},
      {"human", "connection.delete", R"({"id":5})", error("INVALID_PARAMS", "Invalid request parameters")},
      {"human", "update.prepare", "[]", error("INVALID_PARAMS", "Invalid request parameters")},
      {"human", "update.cancel", R"({"token":5})", error("INVALID_PARAMS", "Invalid request parameters")},
      {"human", "update.cancel", R"({"token":""})", error("UPDATE_TOKEN", "The update preparation expired; try again")},
  };
  for (auto& c : cases) EXPECT_EQ(call(c.actor, c.method, c.params), c.want) << c.actor << " " << c.method;
}

// The transfer families look their session up (and check the actor and the parameters) before
// they name an unknown method.
TEST_F(DispatcherTest, TransferFamiliesAnswerUnknownMethodsAfterTheirChecks) {
  // The session has to exist and be open so that the first three rows get past the look-up and
  // reach the unknown-method answer. With empty parameters the same files.upload.x stops earlier,
  // at "Session not found".
  kv::SessionInfo open;
  open.id = "session_1";
  open.status = kv::SessionStatus::Open;
  ServerTestAccess::addSession(*server, open);
  const std::string session = R"({"sessionId":"session_1"})";
  struct Case { std::string method, params, want; } cases[] = {
      {"files.upload.x", session, error("METHOD_NOT_FOUND", "Unknown upload method")},
      {"files.archive.x", session, error("METHOD_NOT_FOUND", "Unknown file transfer method")},
      {"files.download.x", session, error("METHOD_NOT_FOUND", "Unknown file transfer method")},
      {"files.upload.x", "", error("NOT_FOUND", "Session not found")},
      {"files.archive.x", R"({"sessionId":1})", error("INVALID_PARAMS", "Invalid request parameters")},
  };
  for (auto& c : cases) EXPECT_EQ(call("human", c.method, c.params), c.want) << c.method << " " << c.params;
}

// A session row decodes its parameters before it looks the session up, and before it checks that
// the session is open.
TEST_F(DispatcherTest, SessionRowsDecodeTheirParametersBeforeTheLookUp) {
  // Two ids separate the steps. With "none", a decoding error must win over NOT_FOUND; with
  // "session_closed", it must win over SESSION_CLOSED.
  kv::SessionInfo closed;
  closed.id = "session_closed";
  closed.status = kv::SessionStatus::Closed;
  ServerTestAccess::addSession(*server, closed);
  const std::string invalid = error("INVALID_PARAMS", "Invalid request parameters");
  const std::string notFound = error("NOT_FOUND", "Session not found");
  const std::string sessionClosed = error("SESSION_CLOSED", "The SSH session is closed");
  // Rows come in contrasting pairs where possible: for session.resize on "none", cols "wide" gives
  // INVALID_PARAMS, while cols 80 decodes and gives NOT_FOUND. A new case needs a bad value
  // together with an id that would fail later, or it proves nothing about the order.
  struct Case { std::string method, params, want; } cases[] = {
      {"session.resize", R"({"sessionId":"none","cols":"wide"})", invalid},
      {"session.resize", R"({"sessionId":"none","cols":80})", notFound},
      {"operation.run", R"({"sessionId":"none","timeoutSeconds":"1"})", invalid},
      // operation.run reads the runbook run it may name in the same decoding, before the look-up.
      {"operation.run", R"({"sessionId":"none","command":"ls","parameters":5})", invalid},
      {"operation.run", R"({"sessionId":"none","command":"ls","projectId":"p","parameters":{}})", notFound},
      // The session methods share one record: a member that only another of them reads is checked too.
      {"files.read", R"({"sessionId":"none","cursor":"x"})", invalid},
      {"session.read", R"({"sessionId":"none","path":5})", invalid},
      {"metrics.get", R"({"sessionId":"none","readAllowed":"yes"})", invalid},
      {"key.install", R"({"sessionId":"none","data":[]})", invalid},
      {"session.write", R"({"sessionId":"session_closed","command":1})", invalid},
      {"files.list", R"({"sessionId":"none","keyId":"key_1","cols":3})", notFound},
      {"files.upload.chunk", R"({"sessionId":"session_closed","offset":"a"})", invalid},
      {"files.upload.chunk", R"({"sessionId":"session_closed","offset":0})", sessionClosed},
      {"files.download.read", R"({"sessionId":"session_closed","offset":"a"})", invalid},
      {"files.download.read", R"({"sessionId":"session_closed"})", sessionClosed},
      {"files.upload.cancel", R"({"sessionId":"none","uploadId":5})", invalid},
  };
  for (auto& c : cases) EXPECT_EQ(call("human", c.method, c.params), c.want) << c.method << " " << c.params;
}

TEST_F(DispatcherTest, BlockedCloudStorageRefusesEverythingButUpdates) {
  ServerTestAccess::blockCloudStorage(*server);
  const std::string blocked = error("CLOUD_STORAGE_ERROR", "Restart Kestrelvane to recover an interrupted local save");
  EXPECT_EQ(call("human", "session.list"), blocked);
  EXPECT_EQ(call("human", "preset.list"), blocked);
  EXPECT_EQ(call("mcp", "session.list"), blocked);
  // The exposure guard runs before the storage check, so a hidden method gives mcp the same answer
  // as on a healthy server.
  EXPECT_EQ(call("mcp", "key.list"), error("FORBIDDEN", "This method is not exposed to MCP"));
  // Both prepare and cancel have to work in the blocked state, so the token is obtained and then
  // given back.
  std::string t = token();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(call("human", "update.cancel", R"({"token":")" + t + "\"}"), R"({"result":{"ok":true}})");
}

TEST_F(DispatcherTest, UpdateTokenLifecycle) {
  std::string t = token();
  // The 7 characters of "update_" plus 24 more make 31.
  ASSERT_EQ(t.size(), 31u);
  EXPECT_EQ(t.substr(0, 7), "update_");
  const std::string inProgress =
      error("UPDATE_IN_PROGRESS", "An application update is being installed; try again after restart");
  // One outstanding token refuses ordinary calls from both actors, whereas a second prepare gets
  // its own code, UPDATE_BUSY.
  EXPECT_EQ(call("human", "session.list"), inProgress);
  EXPECT_EQ(call("mcp", "preset.list"), inProgress);
  EXPECT_EQ(call("human", "update.prepare"), error("UPDATE_BUSY", "An update is already being prepared"));

  // An expired token blocks nothing, cannot be used, and a new prepare replaces it.
  ServerTestAccess::expireUpdateToken(*server);
  EXPECT_EQ(call("human", "session.list"), R"({"result":[]})");
  EXPECT_EQ(call("human", "update.shutdown", R"({"token":")" + t + "\"}"),
            error("UPDATE_TOKEN", "The update preparation expired; try again"));
  std::string t2 = token();
  ASSERT_FALSE(t2.empty());
  // The replacement must differ, or the holder of the expired token could act on the new
  // preparation.
  EXPECT_NE(t2, t);
  // A cancel with the old token must also leave the new preparation alone: the shutdown below
  // still accepts t2.
  EXPECT_EQ(call("human", "update.cancel", R"({"token":")" + t + "\"}"),
            error("UPDATE_TOKEN", "The update preparation expired; try again"));

  // After an accepted shutdown: the token is spent and everything else stays refused.
  EXPECT_EQ(call("human", "update.shutdown", R"({"token":")" + t2 + "\"}"), R"({"result":{"ok":true}})");
  EXPECT_FALSE(server->ShutdownRequested().fired()) << "fired only after the reply is flushed";
  EXPECT_EQ(call("human", "update.shutdown", R"({"token":")" + t2 + "\"}"),
            error("UPDATE_TOKEN", "The update preparation expired; try again"));
  EXPECT_EQ(call("human", "update.cancel", R"({"token":")" + t2 + "\"}"),
            error("UPDATE_TOKEN", "The update preparation expired; try again"));
  // Spending the token does not reopen the server: prepare is still busy, and cancel has just been
  // refused, so neither call undoes an accepted shutdown.
  EXPECT_EQ(call("human", "update.prepare"), error("UPDATE_BUSY", "An update is already being prepared"));
  EXPECT_EQ(call("human", "session.list"), inProgress);
}

TEST_F(DispatcherTest, ShutdownFiresAfterTheReplyIsFlushed) {
  std::string t = token();
  // The actor travels in the request head; the body carries only the method and its parameters.
  kv::HttpRequestHead head{"POST", "/rpc", "human", std::nullopt};
  std::string body = R"({"method":"update.shutdown","params":{"token":")" + t + "\"}}";
  // The reader ignores the size it is given and hands over the whole body in one go.
  auto reply = server->ServeHTTP(head, [&](size_t) { return kv::BodyRead{body, false, false}; });
  EXPECT_EQ(reply.body, R"({"result":{"ok":true}})");
  ASSERT_TRUE(reply.afterFlush);
  // The reply already exists here, but the signal must wait for afterFlush, or the process could
  // begin to stop before the client has its answer.
  EXPECT_FALSE(server->ShutdownRequested().fired());
  reply.afterFlush();
  EXPECT_TRUE(server->ShutdownRequested().fired());
}

TEST_F(DispatcherTest, UpdateRefusedWhileBusy) {
  {
    // Any call in progress holds the work gate for reading.
    std::shared_lock<std::shared_mutex> running(ServerTestAccess::workGate(*server));
    // The call runs on the thread that holds the lock, so prepare has to refuse at once; waiting
    // for exclusive access here would never end. The enclosing block releases the lock before the
    // session checks below.
    EXPECT_EQ(call("human", "update.prepare"), error("UPDATE_BUSY", "Wait for the current operation before updating"));
  }
  kv::SessionInfo open;
  open.id = "session_1";
  open.status = kv::SessionStatus::Open;
  open.createdAt = "2025-01-01T00:00:00Z";
  ServerTestAccess::addSession(*server, open);
  EXPECT_EQ(call("human", "update.prepare"),
            error("UPDATE_BUSY", "Finish SSH sessions and file transfers before updating"));
  // The refused prepare left no token behind, so an ordinary call still succeeds.
  auto list = server->Call("mcp", "mcp", "session.list", "");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0]["status"], "open");
}

TEST_F(DispatcherTest, SessionListIsSortedByCreation) {
  // The data makes the orders differ: insertion gives b, a, c and sorting by id gives a, b, c, but
  // creation time gives c, b, a.
  for (auto [id, at] : {std::pair{"session_b", "2025-01-02T00:00:00Z"}, std::pair{"session_a", "2025-01-03T00:00:00Z"},
                        std::pair{"session_c", "2025-01-01T00:00:00Z"}}) {
    kv::SessionInfo s;
    s.id = id;
    s.status = kv::SessionStatus::Closed;
    s.control = kv::SessionControl::Human;
    s.policy = kv::SessionPolicy::Ask;
    s.createdAt = at;
    ServerTestAccess::addSession(*server, s);
  }
  auto r = server->Call("human", "", "session.list", "");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["id"], "session_c");
  EXPECT_EQ((*r)[2]["id"], "session_a");
  // Comparing the full text fixes the field order and the spelling of the enum values, and shows
  // that unset strings are sent as "" rather than left out.
  EXPECT_EQ(*kv::encodeJSON((*r)[0]),
            R"({"id":"session_c","connectionId":"","name":"","status":"closed","control":"human","policy":"ask","readAllowed":false,"createdAt":"2025-01-01T00:00:00Z"})");
  // In {"result":{"token":... the word token starts at index 12, so this matches a successful
  // reply only.
  EXPECT_EQ(call("human", "update.prepare").find("token"), 12u) << "closed sessions do not block an update";
}

TEST_F(DispatcherTest, ConnectionDeleteSavesOrRestores) {
  kv::Connection c{"conn_1", "web", "example.org", 22, "root", "", ""};
  ServerTestAccess::addConnection(*server, c);
  // Clears any wake left by the setup, so the checks below see only what the deletes cause.
  ServerTestAccess::takeWake(*server);

  // The catalogue cannot be written: the error comes back and the entry stays.
  std::filesystem::create_directory(tmp / "data/catalog.json");
  EXPECT_NE(call("human", "connection.delete", R"({"id":"conn_1"})").find("RUNTIME_ERROR"), std::string::npos);
  EXPECT_FALSE(ServerTestAccess::takeWake(*server)) << "a failed call wakes nothing";
  // The directory standing in the file's place is empty, so remove() can delete it and the next
  // save can succeed.
  std::filesystem::remove(tmp / "data/catalog.json");

  // This succeeds only because the failed attempt put the entry back; otherwise it would answer
  // NOT_FOUND.
  EXPECT_EQ(call("human", "connection.delete", R"({"id":"conn_1"})"), R"({"result":{"ok":true}})");
  EXPECT_TRUE(ServerTestAccess::takeWake(*server));
  EXPECT_EQ(kvtest::readFile(tmp / "data/catalog.json"), "{\n  \"connections\": [],\n  \"keys\": []\n}");
  EXPECT_EQ(call("human", "connection.delete", R"({"id":"conn_1"})"), error("NOT_FOUND", "Connection not found"));
}

// Uses no fixture, because each catalogue has to be on disk before its server is constructed.
TEST(ServerConstruction, LoadsTheSavedCatalogue) {
  // An empty error means the file must load, and keys is then the expected key count. Otherwise
  // error is only a prefix, since the rest of the message varies with the cause.
  struct Case { std::string file; std::string error; size_t keys; } cases[] = {
      {"", "", 0},
      {R"({"connections":[{"id":"c1","name":"a","port":22},{"id":"c1","name":"b"}],"keys":[{"id":"k1","name":"n","extra":1}]})", "", 1},
      {R"({"connections":null})", "", 0},
      {"{not json", "cannot read saved catalog: ", 0},
      {R"({"connections":{}})", "cannot read saved catalog: ", 0},
      {R"({"connections":[{"port":"22"}]})", "cannot read saved catalog: ", 0},
  };
  for (auto& c : cases) {
    kvtest::TempDir tmp;
    std::filesystem::create_directory(tmp / "data");
    kvtest::writeFile(tmp / "data/catalog.json", c.file);
    auto s = Server::NewWithVaultKeyProvider(tmp / "data", nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok()) << c.file;
      // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
      EXPECT_EQ(s.error().text().rfind(c.error, 0), 0u) << s.error().text();
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.file << ": " << s.error().text();
    auto keys = (*s)->Call("human", "", "key.list", "");
    EXPECT_EQ(keys->size(), c.keys) << c.file;
    // The later of two entries with one id wins: deleting it once leaves nothing.
    if (c.keys == 1) {
      EXPECT_TRUE((*s)->Call("human", "", "connection.delete", R"({"id":"c1"})").ok());
      // Had both "c1" entries been kept, this second delete would find the other one and succeed.
      EXPECT_FALSE((*s)->Call("human", "", "connection.delete", R"({"id":"c1"})").ok());
      // The unknown member "extra" is dropped on loading, and members missing from the file come
      // back as empty strings.
      EXPECT_EQ((*keys)[0].dump(), R"({"id":"k1","name":"n","path":"","publicKey":"","fingerprint":""})");
    }
  }
  kvtest::TempDir none;
  // The "fresh" directory itself does not exist yet, so construction has to cope with that as well
  // as with the missing catalogue.
  EXPECT_TRUE(Server::NewWithVaultKeyProvider(none / "fresh", nullptr).ok()) << "no catalog.json: empty catalogue";
}
