// The tool catalogue and the argument rules: what is published and what is refused before
// anything is sent.
#include "cmd/kestrelvane-mcp/result_filter.hpp"
#include "cmd/kestrelvane-mcp/tools.hpp"
#include "base/json.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

using namespace kv::mcp;

namespace {

const ToolDefinition& tool(const std::string& name) {
  static const std::vector<ToolDefinition> all = tools();
  for (const auto& d : all)
    if (d.name == name) return d;
  throw std::runtime_error("no tool " + name);
}

// The refusal's message, or the encoded params when accepted.
std::string check(const std::string& name, const std::string& args) {
  auto r = validateArguments(args, tool(name));
  return r ? "ok " + encodeValue(*r) : r.error().text();
}

std::string node(const std::string& extra) {
  return R"({"name":"p","revision":0,"edges":[],"nodes":[{"id":"n","kind":"note","x":1,"y":1)" + extra + "}]}";
}

std::string health(const std::string& checks) { return R"({"sessionId":"s","checks":)" + checks + "}"; }

// What a row leaves unstated or states against the method table: empty when the row is whole.
std::vector<std::string> rowFaults(const ToolDefinition& d) {
  std::vector<std::string> faults;
  if (!d.method) return {"sends no method"};
  if (kv::findMethodInfo(d.method->name) != d.method) faults.push_back("sends a method outside the table");
  if (!d.method->mcp) faults.push_back("sends " + std::string(d.method->name) + ", which the agent may not call");
  if (d.deadline <= std::chrono::seconds(0)) faults.push_back("states no deadline");
  if (d.mutating == Mutating::Unstated) faults.push_back("states no mutation mark");
  if (d.result.form == ResultRule::Form::Unstated) faults.push_back("states no result rule");
  auto refused = safeResult(d.result, "\"not a result\"");
  if (refused || refused.error().text() == "unsupported runtime method")
    faults.push_back("has a result rule that does not judge a result");
  return faults;
}

}  // namespace

// The catalogue's names in the order of the published list the MCP tests compare the program with
// (tests/mcp/golden/tools-list.raw, written from this table by scripts/dev/mcp_tools_golden.sh).
TEST(McpTools, CatalogueOrderSchemasAndAnnotations) {
  auto golden = kv::parseJSON(kvtest::readFile(std::string(KV_SOURCE_DIR) + "/tests/mcp/golden/tools-list.raw"));
  ASSERT_TRUE(golden && golden->contains("tools"));
  std::vector<std::string> published, catalogue;
  for (const auto& t : (*golden)["tools"]) published.push_back(t["name"].get<std::string>());
  for (const auto& d : tools()) catalogue.push_back(d.name);
  EXPECT_EQ(catalogue, published) << "run scripts/dev/mcp_tools_golden.sh after a change to the table";
  EXPECT_EQ(encodeValue(tool("connections_list").inputSchema),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(encodeValue(tool("sessions_read").inputSchema),
            R"({"additionalProperties":false,"properties":{"cursor":{"maximum":9007199254740991,"minimum":0,"type":"integer"},)"
            R"("sessionId":{"maxLength":256,"minLength":1,"type":"string"}},"required":["sessionId"],"type":"object"})");
  EXPECT_EQ(encodeValue(*tool("commands_run").inputSchema.find("required")), R"(["sessionId","command"])");
  EXPECT_EQ(encodeValue(*tool("commands_run").inputSchema.find("properties")->find("timeoutSeconds")),
            R"({"maximum":600,"minimum":1,"type":"integer"})");
  EXPECT_EQ(encodeValue(*tool("files_read").inputSchema.find("required")), R"(["sessionId","path"])");
  EXPECT_EQ(encodeValue(*tool("projects_save").inputSchema.find("required")), R"(["name","revision","nodes","edges"])");
  // Project shapes publish no minLength.
  EXPECT_EQ(encodeValue(*tool("projects_context").inputSchema.find("properties")),
            R"({"id":{"maxLength":100,"type":"string"}})");
  auto hints = [](const std::string& n) {
    const auto& a = tool(n).annotations;
    return std::string(a.readOnly ? "r" : "-") + (a.destructive ? "d" : "-") + (a.idempotent ? "i" : "-") +
           (a.openWorld ? "o" : "-");
  };
  EXPECT_EQ(hints("operations_interrupt"), "-dio");
  EXPECT_EQ(hints("commands_run"), "-d-o");
  EXPECT_EQ(hints("files_read"), "r-io");
  EXPECT_EQ(hints("servers_health"), "r-io");
  EXPECT_EQ(hints("projects_save"), "-d--");
  EXPECT_EQ(hints("projects_list"), "r-i-");
}

// Each tool sends its own row of the method table, one the agent may call, and states every
// column of its own; and every such row of the method table has its tool.
TEST(McpTools, EveryRowIsWholeAndSendsOneAgentMethod) {
  std::set<const kv::MethodInfo*> sent;
  for (const auto& d : tools()) {
    EXPECT_EQ(rowFaults(d), std::vector<std::string>{}) << d.name;
    if (d.method) {
      EXPECT_TRUE(sent.insert(d.method).second) << d.name << " shares " << d.method->name;
    }
  }
  for (const kv::MethodInfo* m : kv::methodTable()) {
    if (m->mcp) {
      EXPECT_TRUE(sent.count(m)) << m->name << " has no tool";
    }
  }
  // A row that leaves a column out is caught.
  const ToolDefinition whole = tool("projects_save");
  struct Case {
    void (*unstate)(ToolDefinition&);
    std::string fault;
  } cases[] = {
      {[](ToolDefinition& d) { d.deadline = {}; }, "states no deadline"},
      {[](ToolDefinition& d) { d.mutating = Mutating::Unstated; }, "states no mutation mark"},
      {[](ToolDefinition& d) { d.result = {}; }, "states no result rule"},
      {[](ToolDefinition& d) { d.method = &kv::method::kCloudStatus; }, "sends cloud.status, which the agent may not call"},
  };
  for (const auto& c : cases) {
    ToolDefinition d = whole;
    c.unstate(d);
    auto faults = rowFaults(d);
    EXPECT_NE(std::find(faults.begin(), faults.end(), c.fault), faults.end()) << c.fault;
  }
}

// The internal columns as the rows state them: the calls that go out over SSH wait longer, and a
// lost reply of a call that may have changed something says so.
TEST(McpTools, DeadlinesAndMutationMarks) {
  const std::set<std::string> remote = {"files_read", "servers_health"};
  const std::set<std::string> mutating = {"commands_run", "projects_save", "projects_delete", "projects_restore",
                                          "projects_comment"};
  auto mark = [](Mutating m) { return m == Mutating::Yes ? "yes" : m == Mutating::No ? "no" : "unstated"; };
  for (const auto& d : tools()) {
    EXPECT_EQ(d.deadline, remote.count(d.name) ? std::chrono::seconds(50) : std::chrono::seconds(15)) << d.name;
    EXPECT_STREQ(mark(d.mutating), mutating.count(d.name) ? "yes" : "no") << d.name;
  }
}

TEST(McpTools, CoreArgumentRules) {
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"connections_list", "", "ok {}"},
      {"connections_list", "null", "arguments must be an object"},
      {"connections_list", "\"x\"", "arguments must be an object"},
      {"connections_list", R"({"x":1})", "unsupported argument; use only the published tool schema"},
      {"commands_run", R"({"sessionId":"s","command":"ls","extra":1})", "unsupported argument; use only the published tool schema"},
      {"commands_run", R"({"sessionId":"s","command":"   "})", "command must be a non-empty string within its published limit"},
      {"commands_run", R"({"sessionId":"s","command":")" + std::string(16384, 'a') + "\"}", "ok"},
      {"commands_run", R"({"sessionId":"s","command":")" + std::string(16385, 'a') + "\"}",
       "command must be a non-empty string within its published limit"},
      {"commands_run", R"({"sessionId":"s","command":"a\u0000"})", "command must be a non-empty string within its published limit"},
      {"commands_run", R"({"sessionId":"s","command":"ls","timeoutSeconds":0})", "timeoutSeconds is outside its supported integer range"},
      {"commands_run", R"({"sessionId":"s","command":"ls","timeoutSeconds":601})", "timeoutSeconds is outside its supported integer range"},
      {"commands_run", R"({"sessionId":"s","command":"ls","timeoutSeconds":"5"})", "timeoutSeconds must be an integer"},
      {"commands_run", R"({"sessionId":"s","command":"ls","timeoutSeconds":5.0})", "timeoutSeconds is outside its supported integer range"},
      {"commands_run", R"({"command":"ls"})", "sessionId is required"},
      {"sessions_read", R"({"sessionId":"s","cursor":9007199254740991})", "ok {\"cursor\":9007199254740991,\"sessionId\":\"s\"}"},
      {"sessions_read", R"({"sessionId":"s","cursor":9007199254740992})", "cursor is outside its supported integer range"},
      {"sessions_read", R"({"sessionId":"s","cursor":null})", "cursor must be an integer"},
      {"sessions_read", R"({"sessionId":")" + std::string(256, 's') + "\"}", "ok"},
      {"sessions_read", R"({"sessionId":" s "})", "ok {\"sessionId\":\" s \"}"},
      // A lone surrogate escape is refused, never read as U+FFFD; a pair is one character.
      {"commands_run", R"({"sessionId":"s","command":"echo \ud800"})", "command must be a non-empty string within its published limit"},
      {"commands_run", R"({"sessionId":"s","command":"echo \udfff x"})", "command must be a non-empty string within its published limit"},
      {"commands_run", R"({"sessionId":"s","command":"echo \ud800\u0041"})", "command must be a non-empty string within its published limit"},
      {"commands_run", R"({"sessionId":"s","command":"echo \ud83d\ude00"})", "ok {\"command\":\"echo \xF0\x9F\x98\x80\",\"sessionId\":\"s\"}"},
      {"commands_run", R"({"sessionId":"s","command":"ls","\ud800":1})", "unsupported argument; use only the published tool schema"},
      {"commands_run", R"({"sessionId":"s","command":"ls","command":"id"})", "unsupported argument; use only the published tool schema"},
  };
  for (const auto& c : cases) {
    std::string got = check(c.tool, c.args);
    if (c.want == "ok") got = got.substr(0, 2);
    EXPECT_EQ(got, c.want) << c.tool << " " << c.args.substr(0, 80);
  }
}

TEST(McpTools, ShapedArgumentRules) {
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"projects_list", R"({"x":1})", "unsupported field x"},
      {"projects_save", R"({"name":"p","revision":0,"edges":[],"nodes":[{"id":"n","kind":"note","x":9600,"y":1}]})", "ok"},
      {"projects_save", node(",\"x\":9600"), "nodes: unsupported field x"},  // a member named twice
      {"projects_save", R"({"name":"p","name":"q","revision":0,"edges":[],"nodes":[]})", "unsupported field name"},
      {"projects_save", R"({"name":"p","revision":0,"edges":[],"nodes":[{"id":"n","kind":"note","x":9600.5,"y":1}]})",
       "nodes: x: invalid number value in project tool data"},
      {"projects_save", R"({"name":"p","revision":0,"edges":[],"nodes":[{"id":"n","kind":"note","x":1,"y":-1}]})",
       "nodes: y: invalid number value in project tool data"},
      {"projects_save", node(",\"color\":\"red\""), "nodes: unsupported field color"},
      {"projects_save", node(",\"title\":null"), "nodes: title: invalid string value in project tool data"},
      {"projects_save", R"({"name":"p","revision":3.0,"edges":[],"nodes":[]})", "revision: invalid integer value in project tool data"},
      {"projects_save", R"({"name":"p","revision":3e0,"edges":[],"nodes":[]})", "revision: invalid integer value in project tool data"},
      {"projects_save", R"({"name":"p","revision":3,"edges":[],"nodes":[]})", "ok {\"edges\":[],\"name\":\"p\",\"nodes\":[],\"revision\":3}"},
      {"projects_save", R"({"name":"p","revision":0,"edges":[]})", "nodes is required"},
      {"projects_save", R"({"name":"p","revision":0,"edges":[],"nodes":null})", "nodes is required"},
      {"projects_save", R"({"name":"p","revision":0,"edges":[],"nodes":[],"runbooks":[)" + [] {
         std::string r;
         for (int i = 0; i < 51; ++i) r += std::string(i ? "," : "") + R"({"id":"r","name":"n","command":"c"})";
         return r;
       }() + "]}",
       "runbooks: array must contain at most 50 items"},
      {"projects_save", node(",\"checks\":[{\"id\":\"a\",\"kind\":\"disk\",\"target\":\"x\"}]"),
       "nodes: checks: kind: must be one of: service, docker, https, certificate"},
      {"servers_health", health(R"([{"id":"a","kind":"service","target":"nginx"},{"id":"a","kind":"docker","target":"b"}])"),
       "checks: Health check IDs must be non-empty, unique and free of control characters or surrounding whitespace."},
      {"servers_health", health(R"([{"id":" a","kind":"service","target":"nginx"}])"),
       "checks: Health check IDs must be non-empty, unique and free of control characters or surrounding whitespace."},
      {"servers_health", health(R"([{"id":"a","kind":"ping","target":"x"}])"), "checks: kind: must be one of: service, docker, https, certificate"},
      {"servers_health", health(R"([{"id":"a","kind":"service","target":"-nginx"}])"),
       "checks: For service or docker, target must be a systemd unit or container name, for example nginx.service or app-api (up to 200 ASCII letters, digits, _, ., @, :, -; begin with a letter or digit)."},
      {"servers_health", health(R"([{"id":"a","kind":"https","target":"https://h.example:0/x"}])"), "checks: The HTTPS target port must be between 1 and 65535."},
      {"servers_health", health(R"([{"id":"a","kind":"https","target":"https://h.example:65536"}])"), "checks: The HTTPS target port must be between 1 and 65535."},
      {"servers_health", health(R"([{"id":"a","kind":"certificate","target":"HTTPS://h.example"}])"), "ok"},
      {"servers_health", health(R"([{"id":"a","kind":"https","target":"https://u@h.example/"}])"),
       "checks: For https or certificate, target must be a full HTTPS URL such as https://example.com:443/health, without credentials or a fragment; a bare hostname is not accepted."},
      {"servers_health", health(R"([{"id":"a","kind":"https","target":"https://h.example/#f"}])"),
       "checks: For https or certificate, target must be a full HTTPS URL such as https://example.com:443/health, without credentials or a fragment; a bare hostname is not accepted."},
      {"servers_health", health(R"([{"id":"a","kind":"https","target":"http://h.example/"}])"),
       "checks: For https or certificate, target must be a full HTTPS URL such as https://example.com:443/health, without credentials or a fragment; a bare hostname is not accepted."},
      {"servers_health", R"({"sessionId":")" + std::string(100, 's') + R"(","checks":[]})", "ok"},
      {"servers_health", R"({"sessionId":")" + std::string(101, 's') + R"(","checks":[]})", "sessionId: invalid string value in project tool data"},
      {"runbooks_prepare", R"({"id":"p","runbookId":"r","parameters":{"v":")" + std::string(4096, 'v') + "\"}}", "ok"},
      {"runbooks_prepare", R"({"id":"p","runbookId":"r","parameters":{"v":5}})", "parameters: v: invalid string value in project tool data"},
      {"runbooks_prepare", R"({"id":"p","runbookId":"r","parameters":{"v":"a\udc00"}})", "parameters: v: invalid string value in project tool data"},
      {"runbooks_prepare", R"({"id":"p","runbookId":"r","parameters":{"\ud800":"a"}})", "parameters: invalid object value in project tool data"},
      {"projects_save", node(R"(,"title":"\ud800")"), "nodes: title: invalid string value in project tool data"},
  };
  for (const auto& c : cases) {
    std::string got = check(c.tool, c.args);
    if (c.want == "ok") got = got.substr(0, 2);
    EXPECT_EQ(got, c.want) << c.tool << " " << c.args.substr(0, 100);
  }
  // 201 nodes
  std::string nodes;
  for (int i = 0; i < 201; ++i) nodes += std::string(i ? "," : "") + R"({"id":"n","kind":"note","x":1,"y":1})";
  EXPECT_EQ(check("projects_save", R"({"name":"p","revision":0,"edges":[],"nodes":[)" + nodes + "]}"),
            "nodes: array must contain at most 200 items");
}
