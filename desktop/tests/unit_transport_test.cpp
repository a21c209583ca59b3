// The runtime socket client against scripted servers on the user's own socket: the response
// framing, its limits, the deadline, and each ownership check with its text.
#include "desktop/src/transport.hpp"
#include "desktop/tests/support/own_socket_folder.hpp"
#include "desktop/tests/support/socket_peer.hpp"
#include "platform/private_fs.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

using namespace kv::desktop;
using kv::desktop::test::httpResponse;
using kv::desktop::test::ScriptedPeer;
using kv::desktop::test::sendAll;

namespace {

// A success gives the empty string, so one comparison covers both outcomes: a case with an empty
// `error` expects a value.
std::string errorText(const kv::Result<kv::Json>& r) { return r ? "" : r.error().text(); }

kv::Result<kv::Json> get(uint64_t timeoutSeconds = 5) {
  return runtime_http_request(test::ownSocketPath(), "GET", std::nullopt, timeoutSeconds);
}

// One exchange with a server that answers `response` as it stands.
kv::Result<kv::Json> answeredWith(const std::string& response) {
  // The peer is listening once it is constructed and lives until the reply has been read, so
  // `response` is still valid when the handler sends it.
  ScriptedPeer peer([&](int fd, const std::string&) { sendAll(fd, response); });
  return get();
}

}  // namespace

TEST(RuntimeHttpRequest, WritesTheRequestHeadInItsOrder) {
  // Written by the handler while the client waits. The inner braces end the peer before the value
  // is read.
  std::string seen;
  {
    ScriptedPeer peer([&](int fd, const std::string& request) {
      seen = request;
      sendAll(fd, httpResponse("{}"));
    });
    ASSERT_TRUE(get());
  }
  // The full text is compared, so a changed order or an added header fails here. Without a body
  // the length is still sent, as 0.
  EXPECT_EQ(seen,
            "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Pelkin-Actor: human\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  {
    ScriptedPeer peer([&](int fd, const std::string& request) {
      seen = request;
      sendAll(fd, httpResponse("{}"));
    });
    // The method picks the path: POST goes to /rpc, GET to /health. The body {"a":1} is 7 bytes,
    // which the length below must match.
    ASSERT_TRUE(runtime_http_request(test::ownSocketPath(), "POST", std::string_view("{\"a\":1}"), 5));
  }
  EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "POST /rpc HTTP/1.1");
  EXPECT_NE(seen.find("Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}"), std::string::npos) << seen;
}

TEST(RuntimeHttpRequest, ResponseFramingCases) {
  // 11 bytes, the length used by most cases below.
  const std::string ok = "{\"ok\":true}";
  // `lines` brings its own line ends; the last CR LF is the blank line that closes the head.
  auto head = [](const std::string& lines) { return "HTTP/1.1 200 OK\r\n" + lines + "\r\n"; };
  // Each case departs from a good answer in one point. 18446744073709551616 is 2^64, one past the
  // largest 64-bit value, and 16777217 is 16 MiB plus one and is refused from the head alone. A
  // 404 with an error member counts as a value, so the caller can read the runtime's own error;
  // without that member the HTTP status becomes the error.
  struct Case {
    const char* name;
    std::string response;
    std::string error;  // empty: the value comes back
  } cases[] = {
      {"plain", httpResponse(ok), ""},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n" + ok, ""},
      {"status only, no reason", "HTTP/1.1 200\r\nContent-Length: 11\r\n\r\n" + ok, ""},
      {"header name in mixed case", head("cOnTeNt-LeNgTh: 11\r\n") + ok, ""},
      {"leading plus in the length", head("Content-Length: +11\r\n") + ok, ""},
      {"identity encoding", head("Content-Length: 11\r\nTransfer-Encoding: IdEnTiTy\r\n") + ok, ""},
      {"bytes after the body ignored", httpResponse(ok) + "garbage", ""},
      {"trailing white space after the JSON", head("Content-Length: 14\r\n") + ok + " \r\n", ""},
      {"HTTP/2", "HTTP/2 200\r\nContent-Length: 11\r\n\r\n" + ok, "Invalid HTTP status line"},
      {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 11\r\n\r\n" + ok, "Invalid HTTP status"},
      {"no status", "HTTP/1.1\r\nContent-Length: 11\r\n\r\n" + ok, "Invalid HTTP status"},
      {"status 600", "HTTP/1.1 600 X\r\nContent-Length: 11\r\n\r\n" + ok, "Invalid HTTP status"},
      {"space before the colon", head("Content-Length : 11\r\n") + ok, "Local service response is missing Content-Length"},
      {"duplicate length, same value", head("Content-Length: 11\r\nContent-Length: 11\r\n") + ok,
       "Duplicate Content-Length header"},
      {"length not a number", head("Content-Length: 1x\r\n") + ok, "Invalid Content-Length"},
      {"length beyond 64 bits", head("Content-Length: 18446744073709551616\r\n") + ok, "Invalid Content-Length"},
      {"chunked after a good length", head("Content-Length: 11\r\nTransfer-Encoding: chunked\r\n") + ok,
       "Chunked IPC responses are unsupported; runtime must send Content-Length"},
      {"length over 16 MiB", head("Content-Length: 16777217\r\n"), "Local service response exceeds the 16 MiB limit"},
      {"headers not UTF-8", head("X-A: \xff\r\nContent-Length: 11\r\n") + ok, "Invalid HTTP response headers"},
      {"empty body", head("Content-Length: 0\r\n"), "Local service returned invalid JSON (HTTP 200)"},
      {"two values", head("Content-Length: 4\r\n") + "1 2 ", "Local service returned invalid JSON (HTTP 200)"},
      {"404 with an error member", httpResponse("{\"error\":{\"code\":\"X\"}}", 404), ""},
      {"404 plain text", httpResponse("404 page not found", 404), "Local service returned invalid JSON (HTTP 404)"},
      {"500 without an error member", httpResponse("{\"ok\":false}", 500), "Local service returned HTTP 500"},
      {"closed before the head ends", "HTTP/1.1 200 OK\r\n", "Local service closed before sending response headers"},
      {"closed mid-body", head("Content-Length: 20\r\n") + ok,
       "Incomplete local service response: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(answeredWith(c.response)), c.error) << c.name;
}

TEST(RuntimeHttpRequest, JsonNestingIsBoundedAt128Levels) {
  // Gives `depth` arrays inside one another: 2 is "[[]]". 128 levels are valid JSON and are read,
  // while 129 are refused with the same text as broken JSON.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(errorText(answeredWith(httpResponse(nested(128)))), "");
  EXPECT_EQ(errorText(answeredWith(httpResponse(nested(129)))), "Local service returned invalid JSON (HTTP 200)");
}

TEST(RuntimeHttpRequest, TheHeaderBlockMustEndWithin32KiB) {
  // A filler header sized so that the block's CR LF CR LF ends exactly at byte `end`.
  auto responseEndingAt = [](size_t end) {
    std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Fill: ";
    // The 4 is the CR LF CR LF after the filler, so the head comes to start + fill + 4 = `end`
    // bytes. The two body bytes are not counted.
    std::string fill(end - start.size() - 4, 'a');
    return start + fill + "\r\n\r\n{}";
  };
  // Checks the helper itself, so that the next two lines really test the limit and the byte after
  // it.
  EXPECT_EQ(responseEndingAt(32768).find("\r\n\r\n") + 4, 32768u);
  EXPECT_EQ(errorText(answeredWith(responseEndingAt(32768))), "");
  EXPECT_EQ(errorText(answeredWith(responseEndingAt(32769))), "Local service headers exceed limit");
  // This head never ends, and it is refused for its size, not as a connection closed too early.
  EXPECT_EQ(errorText(answeredWith("HTTP/1.1 200 OK\r\nX-Fill: " + std::string(40000, 'a'))),
            "Local service headers exceed limit");
}

TEST(RuntimeHttpRequest, ABodyOfExactly16MiBIsRead) {
  // The two quotes count towards the body: 16777214 letters plus 2 make 16777216 bytes, exactly
  // the limit.
  std::string body = "\"" + std::string(16 * 1024 * 1024 - 2, 'x') + "\"";
  auto r = answeredWith(httpResponse(body));
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->get_ref<const std::string&>().size(), body.size() - 2);
}

TEST(RuntimeHttpRequest, RefusesBeforeConnecting) {
  // No server listens: a refusal that names the connection would show the attempt.
  std::string pipe = test::ownSocketPath();
  EXPECT_EQ(errorText(runtime_http_request(pipe, "PUT", std::nullopt, 1)), "Unsupported local service HTTP method");
  std::string big(kMaxRequestBodyBytes + 1, ' ');
  EXPECT_EQ(errorText(runtime_http_request(pipe, "POST", big, 1)), "Request exceeds the 8 MiB IPC limit");
  // One byte less is exactly the limit. The size check now passes and the request gets as far as
  // the missing socket, which also shows that the refusals above came before the connection.
  big.pop_back();
  EXPECT_EQ(errorText(runtime_http_request(pipe, "POST", big, 1)), "Local service unavailable: Runtime pipe not found");
}

TEST(RuntimeHttpRequest, ABodyOfExactly8MiBIsSent) {
  size_t received = 0;
  {
    ScriptedPeer peer([&](int fd, const std::string& request) {
      // Everything after the first blank line is body. The body is all spaces, so it can't contain
      // a CR LF CR LF of its own.
      received = request.size() - request.find("\r\n\r\n") - 4;
      sendAll(fd, httpResponse("{}"));
    });
    std::string body(kMaxRequestBodyBytes, ' ');
    auto r = runtime_http_request(test::ownSocketPath(), "POST", body, 10);
    EXPECT_TRUE(r) << errorText(r);
  }
  EXPECT_EQ(received, kMaxRequestBodyBytes);
}

TEST(RuntimeHttpRequest, ASilentServerFailsAtTheDeadline) {
  auto start = Clock::now();
  // Declared outside the block so that the result outlives the peer. The time is taken after the
  // peer has ended and includes its shutdown.
  kv::Result<kv::Json> r = kv::Json();
  {
    ScriptedPeer peer([](int fd, const std::string&) {
      char c;
      // Returns when the client closes its end, so the handler finishes without a timer of its
      // own.
      recv(fd, &c, 1, 0);  // holds the connection until the client gives up
    });
    r = get(1);
  }
  auto took = Clock::now() - start;
  EXPECT_EQ(errorText(r), "Local service response failed: IPC request deadline exceeded");
  // The deadline is 1 s, and 50 ms are allowed for timer rounding. The wide upper bound only shows
  // that the call did not hang.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// In each place the socket folder can be, one of the test's own: opening a login's folder to
// others moves the user's socket out of it, and the request names the folder's fault all the same.
TEST(RuntimeHttpRequest, OwnershipChecksAndTheirTexts) {
  struct Case {
    const char* name;
    // Prepares the socket at `path` and returns the descriptor that keeps it alive for the case,
    // or an empty one when there is no socket.
    std::function<kv::UniqueFd(const std::string& path)> setup;
    std::string error;
  } cases[] = {
      {"no socket", [](const std::string&) { return kv::UniqueFd(); }, "Runtime pipe not found"},
      {"stale socket file", [](const std::string&) { return test::bindOwnSocket(false); }, "Runtime pipe not found"},
      {"socket folder 0755",
       [](const std::string& path) {
         auto fd = test::bindOwnSocket();
         chmod(kv::parentDir(path).c_str(), 0755);
         return fd;
       },
       "Runtime pipe is not private to this user"},
      {"socket of another user",
       [](const std::string& path) {
         auto fd = test::bindOwnSocket();
         EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0) << "giving the socket to uid 65534 needs root";
         return fd;
       },
       "Runtime pipe is not private to this user"},
      {"socket open to the group",
       [](const std::string& path) {
         auto fd = test::bindOwnSocket();
         chmod(path.c_str(), 0660);
         return fd;
       },
       "Runtime pipe allows another user"},
      {"server listening as uid 65534",
       [](const std::string&) {
         // Bound but not yet listening: the child must be the one that calls listen, because the
         // kernel records the server's user at that call. The socket file still belongs to the
         // test's user, so the checks on the file pass and only the one on the server can refuse.
         auto fd = test::bindOwnSocket(false);
         pid_t pid = fork();
         // The group is changed first, since a process that has given up root may no longer change
         // it. _exit leaves without running the test program's exit handlers a second time. The
         // socket goes on listening after the child ends, through the parent's descriptor.
         if (pid == 0) _exit(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                                     listen(fd.get(), 4) == 0
                                 ? 0
                                 : 1);
         // Starts at a value that is not success, so a failed waitpid is noticed too.
         int status = -1;
         waitpid(pid, &status, 0);
         EXPECT_EQ(status, 0) << "listening as uid 65534 needs root";
         return fd;
       },
       "Runtime pipe server belongs to another user"},
  };
  for (auto folder : test::kSocketFolders) {
    bool clean = test::inOwnSocketFolder(folder, [&] {
      const std::string path = test::ownSocketPath();
      for (const auto& c : cases) {
        // Holds the server's descriptor until the end of this case; closing it earlier would turn
        // each refusal into "not found".
        kv::UniqueFd keep = c.setup(path);
        EXPECT_EQ(errorText(runtime_http_request(path, "GET", std::nullopt, 1)), "Local service unavailable: " + c.error)
            << c.name << " in " << kv::parentDir(path);
        // Undoes what the case changed. The folder must be private again or the next case would
        // fail on that instead of its own fault, and the old socket file must go because bind
        // refuses a path that exists.
        chmod(kv::parentDir(path).c_str(), 0700);
        unlink(path.c_str());
      }
    });
    EXPECT_TRUE(clean) << test::socketFolderName(folder);
  }
}

TEST(ConnectRuntimePipe, ErrorClassesTellAbsentFromRefused) {
  std::string path = test::ownSocketPath();
  // Nothing is bound yet, so the path is absent and the class says so. The refused socket below
  // has another class, which lets a caller tell "not running" from "not allowed".
  auto absent = connect_runtime_pipe(path, std::chrono::milliseconds(250));
  EXPECT_EQ(absent.failed, PipeErrorClass::kNotFound);
  kv::UniqueFd server = test::bindOwnSocket();
  // A server listens and could be reached, but a socket open to others is refused.
  chmod(path.c_str(), 0666);
  auto open = connect_runtime_pipe(path, std::chrono::milliseconds(250));
  EXPECT_EQ(open.failed, PipeErrorClass::kAccessDenied);
  chmod(path.c_str(), 0600);
  // The same server is accepted once its mode is private. The trailing slash shows that the path
  // is compared by components and not as raw text.
  auto good = connect_runtime_pipe(path + "/", std::chrono::milliseconds(250));
  EXPECT_TRUE(good.ok()) << (good.error ? good.error->text() : "");
  // Later tests use the same path and some expect no socket there.
  unlink(path.c_str());
}

TEST(CheckRuntimePipePath, ComparesComponentsWithCaseKept) {
  std::string own = expected_runtime_pipe().value;
  // Splits the expected path at its last slash, so the cases can change the folder part and the
  // name separately.
  std::string dir = kv::parentDir(own), name = own.substr(dir.size() + 1);
  std::string upper = name;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  // Empty components are dropped, so doubled, leading and trailing slashes make no difference. A
  // "." is not resolved and counts as a component, and a path without its first slash is relative
  // and refused.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {own, true},
      {own + "/", true},
      {"/" + own, true},
      {dir + "//" + name, true},
      {dir + "/" + upper, false},
      {own + "-dev", false},
      {own.substr(1), false},
      {dir + "/./" + name, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_runtime_pipe_path(c.path);
    EXPECT_EQ(r.ok(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(r.error->text(), "Unexpected runtime pipe name") << c.path;
      // A wrong name has the class of a refused socket and not of an absent one, so it isn't
      // mistaken for a runtime that hasn't started.
      EXPECT_EQ(r.failed, PipeErrorClass::kAccessDenied);
    }
  }
}
