// The message handling of the MCP server, without a runtime behind it.
#include "cmd/kestrelvane-mcp/proxy.hpp"
#include "cmd/kestrelvane-mcp/serve.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

using namespace kv::mcp;

namespace {

// A proxy whose socket nobody serves.
std::unique_ptr<Proxy> proxy() {
  // The path names no socket, yet newProxy has to succeed, so building a proxy needs no runtime
  // listening. The tests in this group therefore send messages that the proxy can answer by
  // itself.
  auto p = newProxy("/nonexistent/Kestrelvane-0");
  EXPECT_TRUE(p);
  return std::move(*p);
}

std::string answer(Proxy& p, const std::string& frame) {
  auto r = p.handle(frame);
  return r ? encodeResponse(*r) : "<none>";
}

// Builds the exact bytes of an error reply. The id is pasted in as raw JSON, so a number is passed
// as "7", a missing id as "null", and a string id would need its own quotes. The message is not
// escaped, so it must hold no quote or backslash.
std::string error(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"}}";
}

// The requested version "1999" is deliberately not the one in the reply: the handshake test
// expects "2025-06-18" back, so an unknown version is answered with the server's own and not
// refused.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

}  // namespace

// One proxy goes through the whole test, so the order of the lines matters: it starts fresh, then
// has answered initialize, then is ready after the notification. Moving a line into another phase
// changes its expected answer.
TEST(McpProtocol, HandshakeStatesAndErrors) {
  auto p = proxy();
  const std::string notReady = error("7", -32002, "Complete initialize and notifications/initialized first");
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"), notReady);
  // Sent too early, the notification is dropped silently. The repeated tools/list on the next line
  // shows that it did not advance the state.
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "<none>");
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"), notReady);  // still fresh
  // A null capabilities counts as missing. The refusal must leave the proxy fresh, because the
  // valid initialize that follows has to succeed.
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"x","capabilities":null,"clientInfo":{"name":"t","version":"1"}}})"),
            error("2", -32602, "initialize requires protocolVersion, capabilities and clientInfo"));
  std::string init = answer(*p, kInit);
  EXPECT_NE(init.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << init;
  EXPECT_NE(init.find(R"("serverInfo":{"name":"kestrelvane","version":"0.1.16"})"), std::string::npos);
  // A second initialize is refused as soon as the first was answered, even though the client has
  // not yet sent its notification.
  EXPECT_EQ(answer(*p, kInit), error("1", -32600, "Already initialized"));
  // The state is checked before the method name: an unknown method gets -32002 here, and -32601
  // only once the proxy is ready, as the last line of the test shows.
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":8,"method":"unknown/method"})"),
            error("8", -32002, "Complete initialize and notifications/initialized first"));
  // As a request (with an id) the notification gets -32002 and completes nothing.
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})"),
            error("9", -32002, "Complete initialize and notifications/initialized first"));
  // Ping is answered between initialize and the notification too. The string id comes back with
  // its quotes.
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":"p","method":"ping"})"), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  // This is the frame that makes the proxy ready. It spells its keys as "JSONRPC" and "Method", so
  // the tools/list after it succeeds only if keys are matched without regard to case.
  EXPECT_EQ(answer(*p, R"({"JSONRPC":"2.0","Method":"notifications/initialized"})"), "<none>");
  // The 44 characters end just after the opening brace of the first tool, so this also proves that
  // the list is not empty, without tying the test to the tools in it. An empty cursor counts as
  // none.
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":""}})").substr(0, 44),
            R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{)");
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":null})").substr(0, 34),
            R"({"jsonrpc":"2.0","id":3,"result":{)");
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"2"}})"),
            error("3", -32602, "This tool list has no pagination cursor"));
  // A tool that does not exist is a protocol error, while bad arguments to a known tool, two
  // checks below, come back as a normal result with isError set.
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})"), error("4", -32602, "Unknown tool"));
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})"),
            error("4", -32602, "tools/call requires a tool name and arguments object"));
  // The same error is expected twice: as an object in structuredContent and serialized into the
  // text item, which is why its quotes are escaped there.
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"connections_list","arguments":"x"}})"),
            R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"{\"error\":{\"code\":\"INVALID_ARGUMENT\",\"message\":\"arguments must be an object\"}}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"INVALID_ARGUMENT","message":"arguments must be an object"}}}})");
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})"), error("5", -32601, "Method not found"));
}

// The proxy is never initialized here, so the ping cases also show that ping works in the fresh
// state. No case changes the state, so their order is free.
TEST(McpProtocol, FramesIdsAndEnvelopes) {
  auto p = proxy();
  struct Case {
    std::string frame, want;
  } cases[] = {
      {"{", error("null", -32700, "Invalid JSON message")},
      {R"({"jsonrpc":"2.0","id":01,"method":"ping"})", error("null", -32700, "Invalid JSON message")},
      {"[" + std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "]", error("null", -32600, "Invalid JSON-RPC request")},
      {"null", error("null", -32600, "Invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", error("null", -32600, "Invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", error("null", -32600, "Invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", error("null", -32600, "Invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error("null", -32600, "Invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", error("null", -32600, "Invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":1,"method":""})", error("null", -32600, "Invalid JSON-RPC request")},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", error("null", -32600, "Invalid JSON-RPC request")},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", error("null", -32600, "Invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", R"({"jsonrpc":"2.0","id":"","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"jsonrpc":"2.0","id":-0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})", R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"\u0041","method":"ping"})", R"({"jsonrpc":"2.0","id":"\u0041","result":{}})"},
      {R"({"jsonrpc":"2.0","ID":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"whatever"})", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(*p, c.frame), c.want) << c.frame;
}

// A field of the message or of a method's parameters given twice, exactly or by a key that folds to
// the same name, is refused whatever the two values are: -32600 with id null for the message,
// the method's -32602 for its parameters. Unknown keys may repeat.
TEST(McpProtocol, FieldsGivenTwiceAreRefused) {
  auto p = proxy();
  const std::string invalid = error("null", -32600, "Invalid JSON-RPC request");
  const std::string badCall = error("4", -32602, "tools/call requires a tool name and arguments object");
  const std::string badInit = error("2", -32602, "initialize requires protocolVersion, capabilities and clientInfo");
  const std::string badList = error("3", -32602, "This tool list has no pagination cursor");
  // A fragment with both the method and its parameters. Cases splice it before or after a second
  // "method" key, so neither the first nor the last value may win.
  const std::string call = R"("method":"tools/call","params":{"name":"connections_list","arguments":{}})";
  // The cases are split by state. Those in `before` need a fresh proxy, since initialize works
  // once; those in `after` need a ready one, or the tools methods would answer -32002 and hide the
  // error under test.
  struct Case {
    std::string frame, want;
  } before[] = {
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"x","protocolVersion":"x","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})", badInit},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"Capabilities":{},"clientInfo":{"name":"t","version":"1"}}})", badInit},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"t","NAME":"u","version":"1"}}})", badInit},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"t","version":"1"},"clientinfo":{"name":"t","version":"1"}}})", badInit},
  }, after[] = {
      {R"({"jsonrpc":"2.0","id":1,)" + call + R"(,"method":"tools/list"})", invalid},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list",)" + call + "}", invalid},
      {R"({"jsonrpc":"2.0","id":1,"METHOD":"ping",)" + call + "}", invalid},
      {R"({"jsonrpc":"2.0","id":1,"id":1,"method":"ping"})", invalid},
      {R"({"jsonrpc":"2.0","id":1,"ID":2,"method":"ping"})", invalid},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"ping"})", invalid},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{},"Params":{}})", invalid},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","method":"notifications/initialized"})", invalid},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope","name":"connections_list","arguments":{}}})", badCall},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"connections_list","NAME":"nope","arguments":{}}})", badCall},
      // U+017F LONG S folds to s, escaped or not
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"connections_list","arguments":{},"argument\u017f":{}}})", badCall},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"connections_list","arguments":{},"arguments":{"x":1}}})", badCall},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"connections_list","argumentſ":{},"ARGUMENTS":{}}})", badCall},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"","cursor":""}})", badList},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"","CURSOR":"2"}})", badList},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","x":1,"x":2})", R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{},"_meta":{}}})", "TOOLS"},
  };
  for (const auto& c : before) EXPECT_EQ(answer(*p, c.frame), c.want) << c.frame;
  // The plain initialize still works, so none of the refused ones above took effect. It is an
  // ASSERT because the remaining cases make no sense without the handshake.
  ASSERT_NE(answer(*p, kInit).find("2025-06-18"), std::string::npos);
  answer(*p, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  for (const auto& c : after) {
    const std::string got = answer(*p, c.frame);
    // "TOOLS" is a marker, not an expected reply: the full list is long, so only its beginning is
    // compared.
    if (c.want == "TOOLS") EXPECT_TRUE(got.starts_with(R"({"jsonrpc":"2.0","id":3,"result":{"tools":[)")) << c.frame;
    else EXPECT_EQ(got, c.want) << c.frame;
  }
}

TEST(McpProtocol, LinesAtTheInputLimitAndTheOutputReplacement) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The limit includes the line feed. The ping is 40 bytes, so this line gets kMaxInputLine - 41
  // spaces and one line feed and is exactly kMaxInputLine bytes long. The next one has one space
  // more and must be refused.
  std::string exact = ping + std::string(kMaxInputLine - 1 - ping.size(), ' ') + "\n";
  std::string over = ping + std::string(kMaxInputLine - ping.size(), ' ') + "\n";
  std::string input = "\n   \n" R"({"jsonrpc":"2.0","id":0,"method":"ping"})" "\n" + exact + over + R"({"jsonrpc":"2.0","id":2,"method":"ping"})";  // the last without a line feed
  // Writing needs its own thread: the input is larger than a pipe normally holds, so write blocks
  // until serve reads from the other end.
  std::thread writer([&] {
    // Small pieces, so that lines arrive over several reads.
    for (size_t off = 0; off < input.size();) {
      // While the offset is below 64 the pieces are 7 bytes, which splits the blank lines and the
      // first ping; after that they are up to 1 MiB, to get through the long lines quickly.
      ssize_t n = write(in[1], input.data() + off, std::min<size_t>(input.size() - off, off < 64 ? 7 : 1 << 20));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the write end is what gives serve its end of input; it also makes the last line,
    // which has no line feed, complete.
    close(in[1]);
  });
  auto p = proxy();
  EXPECT_FALSE(serve(*p, in[0], out[1]));
  writer.join();
  // The read loop below ends only at end of file, which a pipe reports once every write end is
  // closed. With this one open, the loop would block forever.
  close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(in[0]);
  close(out[0]);
  // Blank lines get no answer. The line that is too long is answered with id null although it
  // starts with id 1, and the line after it is still served.
  EXPECT_EQ(got, R"({"jsonrpc":"2.0","id":0,"result":{}})" "\n" R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n" + error("null", -32700, "Message exceeds the 3 MiB input limit") +
                     "\n" R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");

  // The text alone is kMaxOutputLine bytes, so the envelope around it surely takes the line over
  // the limit.
  RpcResponse big;
  big.id = "\"x\"";
  big.result = toolResult(Value::string(std::string(kMaxOutputLine, 'a')), false);
  std::string line = responseLine(big);
  // The replacement keeps the request's id and is still a result, so the client can match it to
  // its call. The size check below shows that the large text is not carried along.
  EXPECT_EQ(line.substr(0, 39), R"({"jsonrpc":"2.0","id":"x","result":{"co)");
  EXPECT_NE(line.find("OUTPUT_TOO_LARGE"), std::string::npos);
  EXPECT_LT(line.size(), 1000u);
}
