// What reaches the agent of a runtime's results and errors.
#include "cmd/kestrelvane-mcp/result_filter.hpp"
#include "cmd/kestrelvane-mcp/runtime_errors.hpp"
#include "support/mcp_rows.hpp"

#include <gtest/gtest.h>

using namespace kv::mcp;
using kv::MethodInfo;
namespace method = kv::method;

namespace {

// The result as the rule of the tool that sends the method publishes it.
kv::Result<Value> published(const MethodInfo& method, const std::string& raw) {
  return safeResult(kvtest::toolSending(method).result, raw);
}

std::string filter(const MethodInfo& method, const std::string& raw) {
  auto r = published(method, raw);
  return r ? encodeValue(*r) : "refused: " + r.error().text();
}

bool refused(const MethodInfo& method, const std::string& raw) { return !published(method, raw); }

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----";

std::string preset(const std::string& parameter, const std::string& extra = "") {
  return R"({"presetId":"nginx","name":"N","command":"c","risk":"low","parameters":[)" + parameter + "]" + extra + "}";
}

}  // namespace

// Core results are filtered while they are read: the member rules must be those of the parsed
// value (exact names, the last repeat winning, null as absent) and a fault anywhere in the text,
// also after entries that passed, refuses the whole result.
TEST(McpFilter, CoreMembersFollowTheParsedValueRules) {
  const std::string entry = R"("id":"c","name":"n","host":"h","port":22,"user":"u")";
  struct Case { std::string raw, want; } cases[] = {
      {"[{" + entry + R"(,"host":"last"}])", R"([{"host":"last","id":"c","name":"n","port":22,"user":"u"}])"},
      {"[{" + entry + R"(,"group":"g","Group":7}])", R"([{"group":"g","host":"h","id":"c","name":"n","port":22,"user":"u"}])"},
      {"[{" + entry + R"(,"group":"g","group":null}])", R"([{"host":"h","id":"c","name":"n","port":22,"user":"u"}])"},
      {"[{" + entry + R"(,"x":{"y":[1,{"z":null}]},"port":0443}])", "refused"},
      {"[{" + entry + R"(,"x":{"y":[1,{"z":null}]}}])", R"([{"host":"h","id":"c","name":"n","port":22,"user":"u"}])"},
      {"[{" + entry + R"(,"\u0068ost":"escaped","":1,"h\\ost":2}])", R"([{"host":"escaped","id":"c","name":"n","port":22,"user":"u"}])"},
      {"[{" + entry + R"(,"ho\st":"h"}])", "refused"},
      {"[{" + entry + R"(,"port":"22"}])", "refused"},
      {"[{" + entry + R"(,"id":null}])", "refused"},
      {"[{" + entry + "},{" + entry + R"(,"x":tru}])", "refused"},
      {"[{" + entry + "}] x", "refused"},
      {"[{" + entry + "},]", "refused"},
      {"[{" + entry + ",\"group\":\"\xff\"}]", "refused"},
      {" [ ] ", "[]"},
      {"{" + entry + "}", "refused"},
      {"", "refused"},
  };
  for (const auto& c : cases) {
    auto got = published(method::kConnectionList, c.raw);
    EXPECT_EQ(got ? encodeValue(*got) : "refused", c.want) << c.raw;
  }
  EXPECT_EQ(filter(method::kSessionRead, R"({"data":"d","cursor":5,"status":"open","control":"h","policy":"ask","readAllowed":true,"cursor":6})"),
            R"({"control":"h","cursor":6,"data":"d","policy":"ask","readAllowed":true,"status":"open"})");
  EXPECT_TRUE(refused(method::kSessionRead, R"([{"data":"d"}])"));
  EXPECT_EQ(filter(method::kOperationGet, R"({"id":"op","status":"running","output":"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----"})"),
            R"({"id":"op","output":"[PRIVATE KEY REDACTED]","status":"running"})");
}

TEST(McpFilter, CoreResultsKeepOnlyTheirAllowList) {
  EXPECT_EQ(filter(method::kConnectionList,
                   R"([{"id":"c","name":"n","host":"h","port":22,"user":"u","group":"","keyPath":"/k"}])"),
            R"([{"group":"","host":"h","id":"c","name":"n","port":22,"user":"u"}])");
  EXPECT_TRUE(refused(method::kConnectionList, R"([{"id":"c","name":"n","host":"h","port":0,"user":"u"}])"));
  EXPECT_TRUE(refused(method::kConnectionList, R"([{"id":"c","name":"","host":"h","port":22,"user":"u"}])"));
  EXPECT_TRUE(refused(method::kConnectionList, R"({"id":"c"})"));
  EXPECT_EQ(filter(method::kSessionList,
                   R"([{"id":"s","status":"open","control":"human","policy":"ask","readAllowed":false,"credentialWarning":"w"}])"),
            R"([{"control":"human","id":"s","policy":"ask","readAllowed":false,"status":"open"}])");
  EXPECT_EQ(filter(method::kSessionRead, R"({"data":"","cursor":5,"status":"open","control":"h","policy":"ask","readAllowed":true})"),
            R"({"control":"h","cursor":5,"data":"","policy":"ask","readAllowed":true,"status":"open"})");
  EXPECT_TRUE(refused(method::kSessionRead, R"({"data":"","cursor":5,"status":"","control":"h","policy":"ask","readAllowed":true})"));
  EXPECT_TRUE(refused(method::kSessionRead, R"({"data":"","cursor":-1,"status":"o","control":"h","policy":"ask","readAllowed":true})"));
  EXPECT_TRUE(refused(method::kOperationGet, R"({"id":"op","status":"done"})"));
  EXPECT_EQ(filter(method::kOperationGet, R"({"id":"op","status":"failed","exitCode":-1,"secret":"x"})"),
            R"({"exitCode":-1,"id":"op","status":"failed"})");
  EXPECT_EQ(filter(method::kOperationGet, R"({"id":"op","status":"running","exitCode":null})"), R"({"id":"op","status":"running"})");
  EXPECT_EQ(filter(method::kFilesRead, R"({"path":"/a","content":"x)" + std::string("\\n") + "-----BEGIN RSA PRIVATE KEY-----\\nA\\n-----END RSA PRIVATE KEY-----\",\"revision\":\"r\"}"),
            R"({"content":"x\n[PRIVATE KEY REDACTED]","path":"/a","revision":"r"})");
  auto unstated = safeResult(ResultRule{}, "{}");  // a row without its rule publishes nothing
  ASSERT_FALSE(unstated);
  EXPECT_EQ(unstated.error().text(), "unsupported runtime method");
}

TEST(McpFilter, ShapedAndPresetResults) {
  std::string history;
  for (int i = 0; i < 22; ++i)
    history += std::string(i ? "," : "") + R"({"revision":1,"updatedAt":"t","actor":"human","action":"saved"})";
  EXPECT_TRUE(refused(method::kProjectHistory, "[" + history + "]"));
  std::string list;
  for (int i = 0; i < 51; ++i) list += std::string(i ? "," : "") + R"({"id":"p","name":"n","revision":1})";
  EXPECT_TRUE(refused(method::kProjectList, "[" + list + "]"));
  EXPECT_EQ(filter(method::kProjectDelete, R"({"ok":true,"extra":null,"more":1})"), R"({"ok":true})");
  EXPECT_EQ(filter(method::kFileHistoryRead, R"({"id":"v","path":"/p","content":"a)" + std::string("\\n") + kKey.substr(0, 35) +
                                            "\\nAAAA\\n-----END OPENSSH PRIVATE KEY-----\\nb " + kKey.substr(0, 35) +
                                            "\\nB\\n-----END OPENSSH PRIVATE KEY-----\",\"revision\":\"r\",\"createdAt\":\"t\"}"),
            R"({"content":"a\n[PRIVATE KEY REDACTED]\nb [PRIVATE KEY REDACTED]","createdAt":"t","id":"v","path":"/p","revision":"r"})");
  // A preset parameter whose `secret` is absent, true or the text "false" refuses the whole preset.
  for (const char* secret : {"", R"(,"secret":true)", R"(,"secret":"false")"})
    EXPECT_TRUE(refused(method::kPresetPrepare, preset(std::string(R"({"name":"port","type":"int")") + secret + "}")))
        << secret;
  EXPECT_EQ(filter(method::kPresetPrepare, preset(R"({"name":"port","type":"int","secret":false})", R"(,"values":{"port":"80","token":"t"})")),
            R"({"command":"c","name":"N","parameters":[{"name":"port","secret":false,"type":"int"}],"presetId":"nginx","risk":"low","values":{"port":"80"}})");
  EXPECT_TRUE(refused(method::kPresetList, "{}"));
}

TEST(McpErrors, SafeMessagesByCodeAndKnownValidationTexts) {
  const std::string limits =
      "The submitted fields or size exceed Kestrelvane limits. Check the published schema; runbook values must be "
      "single-line and placeholders outside shell quotes/comments.";
  struct Case {
    const MethodInfo* method;
    std::string code, message, want;
  } cases[] = {
      {&method::kHealthGet, "INVALID_PARAMS", "Unknown health check kind", "Health check kind must be one of: service, docker, https, certificate."},
      {&method::kProjectUpsert, "INVALID_PARAMS", "Unknown health check kind", "Health check kind must be one of: service, docker, https, certificate."},
      {&method::kProjectDelete, "INVALID_PARAMS", "Unknown health check kind", limits},
      {&method::kProjectUpsert, "INVALID_PARAMS", "Invalid group geometry", "Invalid group geometry"},
      {&method::kProjectUpsert, "LIMIT_EXCEEDED", "Invalid group geometry", limits},
      {&method::kProjectUpsert, "LIMIT_EXCEEDED", "At most 50 projects can be saved", "At most 50 projects can be saved"},
      {&method::kProjectUpsert, "INVALID_PARAMS", "Node coordinates must be within 0\u20139600 by 0\u20136400", "Node coordinates must be within 0\u20139600 by 0\u20136400"},
      {&method::kSessionRead, "INVALID_PARAMS", "Cursor cannot be negative", "Cursor cannot be negative"},
      {&method::kSessionList, "INVALID_PARAMS", "Cursor cannot be negative", limits},
      {&method::kPresetPrepare, "LIMIT_EXCEEDED", "Prepared preset exceeds 16 KiB", "Prepared preset exceeds 16 KiB"},
      {&method::kProjectRunbookPrepare, "INVALID_PARAMS", "Runbook needs a secret value that only the user can provide",
       "Runbook needs a secret value that only the user can provide"},
      {&method::kProjectUpsert, "INVALID_PARAMS", "Runbook needs a secret value that only the user can provide", limits},
      {&method::kPresetPrepare, "INVALID_PARAMS", "Unknown preset parameter", "Unknown preset parameter"},
      {&method::kHealthGet, "INVALID_PARAMS", "Invalid HTTPS port", "The HTTPS target port must be between 1 and 65535."},
      {&method::kFilesRead, "NOT_FOUND", "File /etc/x not found", "The requested session, operation or file is not available to this MCP process."},
      {&method::kFilesRead, "SENSITIVE_FILE", "x", "Private keys and credential files are not exposed through MCP."},
      {&method::kOperationRun, "FORBIDDEN", "denied", "Access was denied by Kestrelvane. The human must grant the required session policy or read permission in the app."},
      {&method::kOperationRun, "RUNTIME_ERROR", "boom /home/u", "The local runtime rejected this operation. Review its status and permissions in Kestrelvane."},
      {&method::kProjectUpsert, "CONFLICT", "Project changed; reload before saving", "The project or file changed. Read the latest state and revision before retrying; do not overwrite concurrent edits."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safeRuntimeErrorMessage(kvtest::toolSending(*c.method).guidance, c.code, c.message), c.want)
        << c.method->name << " " << c.message;
}
