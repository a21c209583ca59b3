// The runtime messages that the MCP server passes on to an agent are the runtime's own: each text
// its guidance waits for is what the runtime answers, produced here by the runtime's rules or by a
// call as the MCP server makes it, and that answer reaches the agent rather than the fixed text of
// its code.
#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "cmd/kestrelvane-mcp/runtime_errors.hpp"
#include "src/presets.hpp"
#include "src/project_store.hpp"
#include "src/server.hpp"
#include "src/validation.hpp"
#include "support/mcp_rows.hpp"
#include "support/process.hpp"
#include "support/server_access.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

using kv::MethodInfo;
namespace method = kv::method;

namespace {

// What the runtime answered: its code and message.
struct Answer {
  // Both are taken from the error's RPC form. An empty code with the message "accepted" stands for
  // no error.
  std::string code, message;
};

// Success becomes an ordinary answer instead of a failure here, so a rule that unexpectedly lets
// its input through shows up in checkCases as "accepted" against the expected constant.
Answer answer(const kv::Err& e) {
  if (!e) return {"", "accepted"};
  const auto rpc = e->toRPC();
  return {rpc.code, rpc.message};
}

// Wraps the error of a Result in an Err, so that validators returning either type end up in the
// same conversion. The value of a successful Result is dropped.
template <typename T>
Answer answer(const kv::Result<T>& r) {
  return r.ok() ? Answer{"", "accepted"} : answer(kv::Err(r.error()));
}

kv::HealthCheck check(std::string id, std::string kind, std::string target) {
  return {std::move(id), std::move(kind), std::move(target)};
}

// The default command has no placeholders, so a preset case varies just its parameters, the values
// given for them, or the length of the command.
kv::Preset preset(std::vector<kv::PresetParameter> parameters, std::string command = "true") {
  kv::Preset p;
  p.id = "p";
  p.name = "P";
  p.parameters = std::move(parameters);
  p.command = std::move(command);
  return p;
}

// The default value is filled in, so a case can pass no values at all and still be refused for the
// name, type or secret flag it is about.
kv::PresetParameter parameter(std::string name, std::string type = "text", bool secret = false) {
  kv::PresetParameter p;
  p.name = std::move(name);
  p.label = "Value";
  p.type = std::move(type);
  p.defaultValue = "x";
  p.secret = secret;
  return p;
}

// One runtime answer to an agent's method and the constant it must be.
struct Case {
  // Points at the method's shared descriptor, which is used to find the tool that sends it and to
  // name the case in a failure.
  const MethodInfo* method;
  Answer got;
  const char* want;
};

// Each case: the runtime said the constant, and the MCP server passes it (or its rewording).
std::set<std::string> checkCases(const std::vector<Case>& cases) {
  std::set<std::string> said;
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.message, c.want) << c.method->name;
    const auto& guidance = kvtest::toolSending(*c.method).guidance;
    // An empty message matches no guided text, so this yields the fallback for the code. The real
    // message must give something else. Comparing with the fallback, and not with the message
    // itself, leaves room for guidance that rewords it; a text the guidance does not know would
    // give the fallback twice and fail.
    const std::string fixed = kv::mcp::safeRuntimeErrorMessage(guidance, c.got.code, "");
    EXPECT_NE(kv::mcp::safeRuntimeErrorMessage(guidance, c.got.code, c.got.message), fixed)
        << c.method->name << ": " << c.got.code << " " << c.got.message << " does not reach the agent";
    // The expected constant is recorded, not the received text, so a wrong answer fails at its own
    // case and is not reported again as a missing text at the end of the test.
    said.insert(c.want);
  }
  return said;
}

// Gives each test its own server on an empty temporary directory, so projects and sessions from
// one test cannot affect another.
class RuntimeMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kv::Server::NewWithVaultKeyProvider(tmp / "data", nullptr);
    // A fatal failure in SetUp keeps the test body from running, so the body can use `runtime`
    // without checking it.
    ASSERT_TRUE(s.ok()) << s.error().text();
    runtime = std::move(*s);
  }
  // The runtime's answer to a call as the MCP server makes it (actor and client "mcp").
  Answer call(const MethodInfo& m, const std::string& params, const std::string& actor = "mcp") {
    auto r = runtime->Call(actor, actor == "mcp" ? "mcp" : "", std::string(m.name), params);
    // Validation, permission and handler errors all come back through the same Result, so a case
    // must get past the earlier checks to see the message it expects.
    return answer(r);
  }

  // The agent's save of a new project: two servers of the catalogue and a note, every rule
  // holding until `change` breaks one.
  Answer saved(const std::function<void(kv::Json&)>& change) {
    // Built anew on each call, so changes do not add up from case to case. Revision 0 marks a new
    // project. The server ids match the connections the test registers first; without those, the
    // unchanged project would itself break a rule.
    kv::Json p = {{"name", "Prod"},
                  {"revision", 0},
                  {"nodes",
                   {{{"id", "a"}, {"kind", "server"}, {"connectionId", "conn_1"}, {"x", 10}, {"y", 10}},
                    {{"id", "b"}, {"kind", "server"}, {"connectionId", "conn_2"}, {"x", 10}, {"y", 10}},
                    {{"id", "n"}, {"kind", "note"}, {"x", 10}, {"y", 10}}}},
                  {"edges", kv::Json::array({{{"id", "e1"}, {"from", "a"}, {"to", "b"}}})}};
    // The change is applied to the JSON before encoding, so it can also produce shapes that a
    // typed project could not hold, such as an unknown node kind.
    change(p);
    return call(method::kProjectUpsert, *kv::encodeJSON(p));
  }

  // Declared before `runtime`, so it is destroyed after it: the server is gone before its data
  // directory is removed.
  kvtest::TempDir tmp;
  std::unique_ptr<kv::Server> runtime;
};

// The default width passes the size rules. A width of -1 and one of 100 are refused with different
// messages, so being negative and being too small are separate rules.
kv::Json group(const std::string& id, double width = 240) {
  return {{"id", id}, {"title", "G"}, {"x", 0}, {"y", 0}, {"width", width}, {"height", 120}};
}

// Each listed name is declared with an empty default. Leaving the list out while the command uses
// a placeholder gives the undeclared parameter case.
kv::Json runbook(const std::string& command, const std::vector<std::string>& parameters = {}) {
  kv::Json r = {{"id", "r"}, {"name", "Run"}, {"command", command}, {"parameters", kv::Json::array()}};
  for (const auto& name : parameters) r["parameters"].push_back({{"name", name}, {"defaultValue", ""}});
  return r;
}

// A valid check, so that when it is put on the note, the refusal is about where it stands and not
// about what it says.
const kv::Json kService = {{"id", "h"}, {"kind", "service"}, {"target", "nginx"}};

}  // namespace

// Gathers answers in two ways, by calling the rules directly and by calls through the runtime,
// checks each against its constant, and finally uses the collected constants to find guided texts
// that no case covers.
TEST_F(RuntimeMessagesTest, EveryGuidedMessageIsTheRuntimesAnswer) {
  // The project cases rely on these two being in the catalogue. conn_3 and conn_9 are left out on
  // purpose, for the cases that need an unknown server.
  for (const char* id : {"conn_1", "conn_2"})
    kv::ServerTestAccess::addConnection(*runtime, kv::Connection{id, "web", "example.org", 22, "root", "", ""});
  // The checks are valid and have distinct ids, h0 to h12, so their number is the only thing left
  // to refuse.
  std::vector<kv::HealthCheck> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back(check("h" + std::to_string(i), "service", "nginx"));
  // 51 projects of 10 bytes are 510 bytes in total, so the count is refused and not the size. The
  // opposite case passes a single project that is as large as the whole set may be.
  std::vector<std::optional<size_t>> fiftyOne(51, size_t{10});
  // A command that is as long as the limit for the whole prepared preset is already too much.
  const std::string tooLong(kv::kPreparedPresetMaxBytes, 'x');

  // The answers are computed while this list is built, so the registered connections and the
  // oversized inputs above must exist first. Each project case is expected to be refused, so none
  // leaves a project behind for the next one.
  std::vector<Case> cases = {
      // The health-check rules (health.get; a project's servers share them).
      {&method::kHealthGet, answer(kv::validateHealthChecks({check("h", "ping", "x")})), kv::kMsgHealthCheckUnknownKind},
      {&method::kHealthGet, answer(kv::validateHealthChecks({check(" h", "service", "nginx")})), kv::kMsgHealthCheckIDs},
      {&method::kHealthGet, answer(kv::validateHealthChecks({check("h", "service", "a b")})), kv::kMsgHealthCheckServiceTarget},
      {&method::kHealthGet, answer(kv::validateHealthChecks({check("h", "https", "http://x/")})), kv::kMsgHealthCheckHTTPSTarget},
      {&method::kHealthGet, answer(kv::validateHealthChecks({check("h", "https", "https://x:0/")})), kv::kMsgHealthCheckHTTPSPort},
      {&method::kHealthGet, answer(kv::validateHealthChecks(thirteen)), kv::kMsgHealthCheckLimit},
      {&method::kProjectUpsert, saved([](auto& p) { p["nodes"][0]["checks"] = kv::Json::array({{{"id", "h"}, {"kind", "ping"}, {"target", "x"}}}); }),
       kv::kMsgHealthCheckUnknownKind},

      // The project rules, as the agent's save meets them.
      {&method::kProjectUpsert, saved([](auto& p) { p["name"] = " "; }), kv::kMsgProjectIdentity},
      {&method::kProjectUpsert, saved([](auto& p) { p["nodes"][1]["id"] = "a"; }), kv::kMsgProjectNodeFields},
      {&method::kProjectUpsert, saved([](auto& p) { p["nodes"][0]["x"] = 9601; }), kv::kMsgProjectNodeCoordinates},
      {&method::kProjectUpsert, saved([](auto& p) { p["nodes"][1]["connectionId"] = "conn_1"; }), kv::kMsgProjectServerTwice},
      {&method::kProjectUpsert, saved([](auto& p) { p["nodes"][2]["connectionId"] = "conn_3"; }), kv::kMsgProjectNoteServer},
      {&method::kProjectUpsert, saved([](auto& p) { p["nodes"][2]["kind"] = "box"; }), kv::kMsgProjectNodeKind},
      {&method::kProjectUpsert, saved([](auto& p) { p["edges"][0]["to"] = "z"; }), kv::kMsgProjectEdge},
      {&method::kProjectUpsert, saved([](auto& p) { p["nodes"][0]["connectionId"] = "conn_9"; }),
       kv::kMsgProjectServerNotInCatalog},
      {&method::kProjectUpsert, saved([](auto& p) { p["nodes"][2]["checks"] = kv::Json::array({kService}); }),
       kv::kMsgProjectHealthChecksOnServers},
      {&method::kProjectUpsert, saved([](auto& p) { p["groups"] = {group("g"), group("g")}; }), kv::kMsgProjectGroup},
      {&method::kProjectUpsert, saved([](auto& p) { p["groups"] = kv::Json::array({group("g", -1)}); }), kv::kMsgProjectGroupGeometry},
      {&method::kProjectUpsert, saved([](auto& p) { p["groups"] = kv::Json::array({group("g", 100)}); }), kv::kMsgProjectGroupBounds},
      {&method::kProjectUpsert, saved([](auto& p) { p["nodes"][0]["groupId"] = "g"; }), kv::kMsgProjectNodeGroup},
      {&method::kProjectUpsert, saved([](auto& p) { p["workspace"] = {{"connectionIds", kv::Json::array({"conn_1", "conn_9"})}}; }),
       kv::kMsgProjectWorkspaceServers},
      {&method::kProjectUpsert,
       saved([](auto& p) { p["workspace"] = {{"connectionIds", kv::Json::array({"conn_1"})}, {"activeConnectionId", "conn_2"}}; }),
       kv::kMsgProjectActiveServer},
      {&method::kProjectUpsert, saved([](auto& p) { p["workspace"] = {{"connectionIds", kv::Json::array({"conn_1"})}, {"view", "desk"}}; }),
       kv::kMsgProjectWorkspaceView},
      {&method::kProjectUpsert,
       saved([](auto& p) { p["workspace"] = {{"connectionIds", kv::Json::array({"conn_1"})}, {"filePath", "relative"}}; }),
       kv::kMsgProjectWorkspaceFiles},
      {&method::kProjectUpsert,
       saved([](auto& p) {
         // The file belongs to conn_9, while the workspace lists only conn_1.
         p["workspace"] = {{"connectionIds", kv::Json::array({"conn_1"})}, {"files", kv::Json::array({{{"connectionId", "conn_9"}, {"path", "/etc/hosts"}}})}};
       }),
       kv::kMsgProjectWorkspaceFile},
      {&method::kProjectUpsert, saved([](auto& p) { p["runbooks"] = kv::Json::array({runbook(" ")}); }), kv::kMsgRunbookInvalid},
      {&method::kProjectUpsert, saved([](auto& p) { p["runbooks"] = kv::Json::array({runbook("echo {{1x}}", {"1x"})}); }),
       kv::kMsgRunbookParameter},
      {&method::kProjectUpsert, saved([](auto& p) { p["runbooks"] = kv::Json::array({runbook("echo {{who}}")}); }),
       kv::kMsgRunbookUndeclaredParameter},
      {&method::kProjectUpsert, saved([](auto& p) { p["runbooks"] = kv::Json::array({runbook("cat <<EOF\n{{who}}\nEOF", {"who"})}); }),
       kv::kMsgRunbookHereDocument},
      {&method::kProjectUpsert, saved([](auto& p) { p["runbooks"] = kv::Json::array({runbook("echo '{{who}}'", {"who"})}); }),
       kv::kMsgRunbookPlaceholderPlace},

      // The project limits.
      {&method::kProjectUpsert,
       saved([](auto& p) {
         // With the three nodes already there this makes 202. The added notes have no coordinates
         // and still get the limit's message.
         for (int i = 0; i < 199; ++i) p["nodes"].push_back({{"id", "m" + std::to_string(i)}, {"kind", "note"}});
       }),
       kv::kMsgProjectNodesEdgesLimit},
      {&method::kProjectUpsert,
       saved([](auto& p) {
         // 70 notes of 32768 bytes are 2293760 bytes in only 73 nodes, so the size is refused and
         // not the number of nodes.
         for (int i = 0; i < 70; ++i)
           p["nodes"].push_back({{"id", "m" + std::to_string(i)}, {"kind", "note"}, {"notes", std::string(32768, 'x')}});
       }),
       kv::kMsgProjectBytesLimit},
      {&method::kProjectUpsert, saved([](auto& p) { p["groups"] = kv::Json(std::vector<kv::Json>(51, group("g"))); }),
       kv::kMsgProjectGroupsRunbooksLimit},
      {&method::kProjectUpsert,
       saved([](auto& p) { p["workspace"] = {{"connectionIds", std::vector<std::string>(201, "conn_1")}}; }),
       kv::kMsgProjectConnectionsLimit},
      {&method::kProjectUpsert, answer(kv::projectSetSizeOf(fiftyOne)), kv::kMsgProjectCountLimit},
      {&method::kProjectUpsert, answer(kv::projectSetSizeOf({kv::kMaxProjectSetBytes})), kv::kMsgProjectSetBytesLimit},

      // The preset rules.
      {&method::kPresetPrepare, answer(kv::preparePresetEntry(preset({parameter("token", "text", true)}), {})),
       kv::kMsgPresetSecretParameter},
      {&method::kPresetPrepare, answer(kv::preparePresetEntry(preset({parameter("v")}), {{"v", "a\nb"}})),
       kv::kMsgPresetValueLine},
      {&method::kPresetPrepare, answer(kv::preparePresetEntry(preset({parameter("v", "colour")}), {})),
       kv::kMsgPresetParameterType},
      {&method::kPresetPrepare, answer(kv::preparePresetEntry(preset({parameter("v")}), {{"w", "x"}})),
       kv::kMsgPresetUnknownParameter},
      {&method::kPresetPrepare, answer(kv::preparePresetEntry(preset({parameter("1v")}), {})),
       kv::kMsgPresetBundledParameter},
      {&method::kPresetPrepare, answer(kv::preparePresetEntry(preset({}, tooLong), {})), kv::kMsgPresetPreparedLimit},
  };

  // What only a handler answers: a call as the agent makes it, after a human saved a project
  // with a runbook that has a secret parameter (its name says so) and one that expands past the
  // limit.
  const std::string long4k(4000, 'x');
  // Saving must succeed although the second runbook is too large when expanded: its command is
  // stored short, and the five placeholders become 5 × 4000 = 20000 characters only when it is
  // prepared. The first has a default even for its secret parameter, which the cases below show is
  // not enough.
  auto stored = runtime->Call(
      "human", "", "project.upsert",
      R"({"name":"P","revision":0,"nodes":[{"id":"a","kind":"server","connectionId":"conn_1","x":1,"y":1}],"edges":[],)"
      R"("runbooks":[{"id":"r","name":"R","command":"echo {{password}} {{who}}","parameters":[{"name":"password","defaultValue":"s"},{"name":"who","defaultValue":"w"}]},)"
      R"({"id":"big","name":"B","command":"echo {{v}} {{v}} {{v}} {{v}} {{v}}","parameters":[{"name":"v","defaultValue":")" +
          long4k + R"("}]}]})");
  // Fatal, because the calls below need the id that the runtime gave the project.
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  const std::string id = (*stored)["id"].get<std::string>();
  // An object left open on purpose: each call appends its own fields and the closing brace. The
  // session string below works the same way.
  const std::string project = R"({"id":")" + id + "\"";

  // The session is put in directly, without a connection to a real host. It is open and readable,
  // so the session calls are refused for their cursor, timeout or missing version id and not for
  // the state of the session.
  kv::SessionInfo open;
  open.id = "session_1";
  open.connectionId = "conn_1";
  open.status = kv::SessionStatus::Open;
  open.readAllowed = true;
  kv::ServerTestAccess::addSession(*runtime, open);
  const std::string session = R"({"sessionId":"session_1")";

  // Kept apart from the first list because these calls need the stored project's id and the
  // session. In the first one, "whom" is not declared and the password is missing too, and the
  // unknown name is reported first. The second leaves out only the password, and its default "s"
  // does not stand in for it. The third gives no values, so the 4000-character default is used.
  const std::vector<Case> handled = {
      {&method::kProjectRunbookPrepare,
       call(method::kProjectRunbookPrepare, project + R"(,"runbookId":"r","parameters":{"who":"a","whom":"b"}})"),
       kv::kMsgRunbookValue},
      {&method::kProjectRunbookPrepare,
       call(method::kProjectRunbookPrepare, project + R"(,"runbookId":"r","parameters":{"who":"a"}})"),
       kv::kMsgRunbookSecretValue},
      {&method::kProjectRunbookPrepare, call(method::kProjectRunbookPrepare, project + R"(,"runbookId":"big"})"),
       kv::kMsgRunbookExpandedLimit},
      {&method::kProjectActivityAppend, call(method::kProjectActivityAppend, project + R"(,"detail":""})"),
       kv::kMsgActivityEntry},
      {&method::kProjectActivityAppend,
       call(method::kProjectActivityAppend, project + R"(,"detail":"d","connectionId":"conn_9"})"),
       kv::kMsgActivityServer},
      {&method::kSessionRead, call(method::kSessionRead, session + R"(,"cursor":-1})"), kv::kMsgCursorNegative},
      {&method::kOperationRun, call(method::kOperationRun, session + R"(,"command":"true","timeoutSeconds":601})"),
       kv::kMsgOperationTimeout},
      {&method::kFileHistoryRead, call(method::kFileHistoryRead, session + R"(,"path":"/etc/hosts"})"),
       kv::kMsgFileVersionIDRequired},
  };
  // Joined before checking, so that `said` covers both lists when the guidance is compared with
  // it.
  cases.insert(cases.end(), handled.begin(), handled.end());
  const std::set<std::string> said = checkCases(cases);

  // Every text the guidance waits for is one of the answers above, but for these: the revision and
  // storage limits of the project store, which take a project at revision 2^53 - 1 or 64 MiB of
  // saved history to reach, and the coordinates of the smaller canvas, which this runtime no
  // longer sends.
  const std::set<std::string> unreached = {kv::kMsgProjectRevisionLimit, kv::kMsgProjectHistoryStorageLimit,
                                           "Node coordinates must be within 0\u20132400 by 0\u20131600"};
  // Works from the guidance back to the cases: a text added to a tool's guidance fails here until
  // a case produces it or it is listed as unreached. This also catches guidance waiting for a
  // wording that the runtime does not use.
  for (std::string_view text : kv::mcp::guidedRuntimeMessages(kv::mcp::tools()))
    EXPECT_TRUE(said.count(std::string(text)) || unreached.count(std::string(text)))
        << "no runtime answer checked for: " << text;
}
