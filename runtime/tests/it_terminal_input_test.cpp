// Terminal input that the remote side does not take, against each kind of server the suite
// starts: a program that reads no input (its terminal full, the channel's window shut) fails the
// write that waits on it and nothing else, while a server that has gone silent (its processes
// stopped, as a cut link leaves it) costs the session.
#include "support/process_tree.hpp"
#include "support/server_kinds.hpp"
#include "support/transfer_world.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace kvtest;
using kv::Json;

namespace {

// 64 KiB of shell comment lines: harmless when the shell reads them at last.
std::string pasteChunk() {
  std::string line = "# pasted text that the busy program does not read yet .........................\n";
  std::string chunk;
  while (chunk.size() + line.size() <= 65536) chunk += line;
  chunk.append(65536 - chunk.size(), '#');
  return chunk;
}

// Writes 64 KiB pieces until one fails (at most 10 MiB); that one's "CODE message", or "".
std::string pasteUntilRefused(TransferWorld& w) {
  const std::string chunk = pasteChunk();
  for (int i = 0; i < 160; ++i) {
    Json r = w.call("session.write", {{"data", chunk}});
    if (!r.contains("result")) return w.errorOf(r);
  }
  return "";
}

std::string sessionStatus(TransferWorld& w) {
  Json list = w.call("session.list");
  for (auto& s : list["result"])
    if (s["id"] == w.session()) return s["status"];
  return "";
}

class TerminalInput : public testing::TestWithParam<ServerKind> {};

TEST_P(TerminalInput, APasteIntoABusyProgramFailsOnlyThatWrite) {
  auto server = GetParam().start();
  ASSERT_TRUE(server->ok()) << server->error();
  TransferWorld w(*server);
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("paste");
  const std::string go = dir + "/GO", mark = dir + "/MARK";
  w.put(dir + "/a.txt", "a");
  // The program reads no input until the test lets it end; then it leaves its mark.
  ASSERT_EQ(w.errorOf(w.call("session.write",
                             {{"data", "until [ -e " + go + " ]; do sleep 0.1; done; touch " + mark + "\n"}})),
            "");

  const std::string refused = pasteUntilRefused(w);
  EXPECT_TRUE(std::regex_match(refused, std::regex("TIMEOUT Terminal input stalled: the remote program is not "
                                                   "reading its input; [1-9][0-9]* of 65536 bytes were not sent")))
      << refused;
  EXPECT_EQ(sessionStatus(w), "open");
  // The connection's other work goes on, and the program runs to its end.
  Json listed = w.call("files.list", {{"path", dir}});
  EXPECT_TRUE(listed.contains("result")) << listed.dump();
  w.put(go, "");
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(60)))
      << "the command was killed";
  EXPECT_EQ(sessionStatus(w), "open");
}

TEST_P(TerminalInput, ASilentServerCostsTheSessionAtTheLimit) {
  auto server = GetParam().start();
  ASSERT_TRUE(server->ok()) << server->error();
  TransferWorld w(*server);
  ASSERT_TRUE(w.ready());
  std::vector<pid_t> serving = descendantsOf(listenerOf(*server));
  ASSERT_FALSE(serving.empty());
  for (pid_t p : serving) kill(p, SIGSTOP);
  const auto began = std::chrono::steady_clock::now();
  const std::string refused = pasteUntilRefused(w);
  const auto took = std::chrono::steady_clock::now() - began;
  for (pid_t p : serving) kill(p, SIGCONT);
  EXPECT_EQ(refused, "TIMEOUT Terminal input stalled; the unresponsive SSH connection was closed");
  EXPECT_GE(took, std::chrono::seconds(12));
  EXPECT_EQ(sessionStatus(w), "closed");
}

INSTANTIATE_TEST_SUITE_P(Kinds, TerminalInput, testing::ValuesIn(everyKind()), kindName);

}  // namespace
