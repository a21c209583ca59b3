// What reaches the agent of a runtime's results and errors.
#include "cmd/kestrelvane-mcp/result_filter.hpp"
#include "cmd/kestrelvane-mcp/runtime_errors.hpp"

#include <gtest/gtest.h>

using namespace kv::mcp;

namespace {

std::string filter(const std::string& method, const std::string& raw) {
  auto r = safeResult(method, raw);
  return r ? encodeValue(*r) : "refused: " + r.error().text();
}

bool refused(const std::string& method, const std::string& raw) { return !safeResult(method, raw); }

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
    auto got = safeResult("connection.list", c.raw);
    EXPECT_EQ(got ? encodeValue(*got) : "refused", c.want) << c.raw;
  }
  EXPECT_EQ(filter("session.read", R"({"data":"d","cursor":5,"status":"open","control":"h","policy":"ask","readAllowed":true,"cursor":6})"),
            R"({"control":"h","cursor":6,"data":"d","policy":"ask","readAllowed":true,"status":"open"})");
  EXPECT_TRUE(refused("session.read", R"([{"data":"d"}])"));
  EXPECT_EQ(filter("operation.get", R"({"id":"op","status":"running","output":"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----"})"),
            R"({"id":"op","output":"[PRIVATE KEY REDACTED]","status":"running"})");
}

TEST(McpFilter, CoreResultsKeepOnlyTheirAllowList) {
  EXPECT_EQ(filter("connection.list",
                   R"([{"id":"c","name":"n","host":"h","port":22,"user":"u","group":"","keyPath":"/k"}])"),
            R"([{"group":"","host":"h","id":"c","name":"n","port":22,"user":"u"}])");
  EXPECT_TRUE(refused("connection.list", R"([{"id":"c","name":"n","host":"h","port":0,"user":"u"}])"));
  EXPECT_TRUE(refused("connection.list", R"([{"id":"c","name":"","host":"h","port":22,"user":"u"}])"));
  EXPECT_TRUE(refused("connection.list", R"({"id":"c"})"));
  EXPECT_EQ(filter("session.list",
                   R"([{"id":"s","status":"open","control":"human","policy":"ask","readAllowed":false,"credentialWarning":"w"}])"),
            R"([{"control":"human","id":"s","policy":"ask","readAllowed":false,"status":"open"}])");
  EXPECT_EQ(filter("session.read", R"({"data":"","cursor":5,"status":"open","control":"h","policy":"ask","readAllowed":true})"),
            R"({"control":"h","cursor":5,"data":"","policy":"ask","readAllowed":true,"status":"open"})");
  EXPECT_TRUE(refused("session.read", R"({"data":"","cursor":5,"status":"","control":"h","policy":"ask","readAllowed":true})"));
  EXPECT_TRUE(refused("session.read", R"({"data":"","cursor":-1,"status":"o","control":"h","policy":"ask","readAllowed":true})"));
  EXPECT_TRUE(refused("operation.get", R"({"id":"op","status":"done"})"));
  EXPECT_EQ(filter("operation.get", R"({"id":"op","status":"failed","exitCode":-1,"secret":"x"})"),
            R"({"exitCode":-1,"id":"op","status":"failed"})");
  EXPECT_EQ(filter("operation.get", R"({"id":"op","status":"running","exitCode":null})"), R"({"id":"op","status":"running"})");
  EXPECT_EQ(filter("files.read", R"({"path":"/a","content":"x)" + std::string("\\n") + "-----BEGIN RSA PRIVATE KEY-----\\nA\\n-----END RSA PRIVATE KEY-----\",\"revision\":\"r\"}"),
            R"({"content":"x\n[PRIVATE KEY REDACTED]","path":"/a","revision":"r"})");
  EXPECT_EQ(filter("config.get", "{}"), "refused: unsupported runtime method");
}

TEST(McpFilter, ShapedAndPresetResults) {
  std::string history;
  for (int i = 0; i < 22; ++i)
    history += std::string(i ? "," : "") + R"({"revision":1,"updatedAt":"t","actor":"human","action":"saved"})";
  EXPECT_TRUE(refused("project.history", "[" + history + "]"));
  std::string list;
  for (int i = 0; i < 51; ++i) list += std::string(i ? "," : "") + R"({"id":"p","name":"n","revision":1})";
  EXPECT_TRUE(refused("project.list", "[" + list + "]"));
  EXPECT_EQ(filter("project.delete", R"({"ok":true,"extra":null,"more":1})"), R"({"ok":true})");
  EXPECT_EQ(filter("file.history.read", R"({"id":"v","path":"/p","content":"a)" + std::string("\\n") + kKey.substr(0, 35) +
                                            "\\nAAAA\\n-----END OPENSSH PRIVATE KEY-----\\nb " + kKey.substr(0, 35) +
                                            "\\nB\\n-----END OPENSSH PRIVATE KEY-----\",\"revision\":\"r\",\"createdAt\":\"t\"}"),
            R"({"content":"a\n[PRIVATE KEY REDACTED]\nb [PRIVATE KEY REDACTED]","createdAt":"t","id":"v","path":"/p","revision":"r"})");
  // A preset parameter whose `secret` is absent, true or the text "false" refuses the whole preset.
  for (const char* secret : {"", R"(,"secret":true)", R"(,"secret":"false")"})
    EXPECT_TRUE(refused("preset.prepare", preset(std::string(R"({"name":"port","type":"int")") + secret + "}")))
        << secret;
  EXPECT_EQ(filter("preset.prepare", preset(R"({"name":"port","type":"int","secret":false})", R"(,"values":{"port":"80","token":"t"})")),
            R"({"command":"c","name":"N","parameters":[{"name":"port","secret":false,"type":"int"}],"presetId":"nginx","risk":"low","values":{"port":"80"}})");
  EXPECT_TRUE(refused("preset.list", "{}"));
}

TEST(McpErrors, SafeMessagesByCodeAndKnownValidationTexts) {
  const std::string limits =
      "The submitted fields or size exceed Kestrelvane limits. Check the published schema; runbook values must be "
      "single-line and placeholders outside shell quotes/comments.";
  struct Case {
    std::string method, code, message, want;
  } cases[] = {
      {"health.get", "INVALID_PARAMS", "Unknown health check kind", "Health check kind must be one of: service, docker, https, certificate."},
      {"project.upsert", "INVALID_PARAMS", "Unknown health check kind", "Health check kind must be one of: service, docker, https, certificate."},
      {"project.delete", "INVALID_PARAMS", "Unknown health check kind", limits},
      {"project.upsert", "INVALID_PARAMS", "Invalid group geometry", "Invalid group geometry"},
      {"project.upsert", "LIMIT_EXCEEDED", "Invalid group geometry", limits},
      {"project.upsert", "LIMIT_EXCEEDED", "At most 50 projects can be saved", "At most 50 projects can be saved"},
      {"project.upsert", "INVALID_PARAMS", "Node coordinates must be within 0\u20139600 by 0\u20136400", "Node coordinates must be within 0\u20139600 by 0\u20136400"},
      {"session.read", "INVALID_PARAMS", "Cursor cannot be negative", "Cursor cannot be negative"},
      {"session.list", "INVALID_PARAMS", "Cursor cannot be negative", limits},
      {"preset.prepare", "LIMIT_EXCEEDED", "Prepared preset exceeds 16 KiB", "Prepared preset exceeds 16 KiB"},
      {"project.runbook.prepare", "INVALID_PARAMS", "Runbook needs a secret value that only the user can provide",
       "Runbook needs a secret value that only the user can provide"},
      {"project.upsert", "INVALID_PARAMS", "Runbook needs a secret value that only the user can provide", limits},
      {"preset.prepare", "INVALID_PARAMS", "Unknown preset parameter", "Unknown preset parameter"},
      {"health.get", "INVALID_PARAMS", "Invalid HTTPS port", "The HTTPS target port must be between 1 and 65535."},
      {"files.read", "NOT_FOUND", "File /etc/x not found", "The requested session, operation or file is not available to this MCP process."},
      {"files.read", "SENSITIVE_FILE", "x", "Private keys and credential files are not exposed through MCP."},
      {"operation.run", "FORBIDDEN", "denied", "Access was denied by Kestrelvane. The human must grant the required session policy or read permission in the app."},
      {"operation.run", "RUNTIME_ERROR", "boom /home/u", "The local runtime rejected this operation. Review its status and permissions in Kestrelvane."},
      {"project.upsert", "CONFLICT", "Project changed; reload before saving", "The project or file changed. Read the latest state and revision before retrying; do not overwrite concurrent edits."},
  };
  for (const auto& c : cases) EXPECT_EQ(safeRuntimeErrorMessage(c.method, c.code, c.message), c.want) << c.method << " " << c.message;
}
