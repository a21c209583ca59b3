// What the service keeps of finished operations, and how commands are echoed to the terminal.
#include "base/json.hpp"
#include "src/operations.hpp"
#include "src/server.hpp"
#include "support/process.hpp"
#include "support/server_access.hpp"

#include <gtest/gtest.h>

using kv::ServerTestAccess;

TEST(PruneOperations, KeepsTheNewestOutputWithinTheBudget) {
  kvtest::TempDir tmp;
  auto created = kv::Server::NewWithVaultKeyProvider(tmp / "data", nullptr);
  ASSERT_TRUE(created.ok());
  auto server = std::move(created).value();
  const size_t mib = 1024 * 1024;
  std::vector<kv::OperationPtr> ops;
  for (int i = 0; i < 7; ++i) ops.push_back(ServerTestAccess::addFinishedOperation(*server, mib + mib / 2));
  // Newest first: five keep 1.5 MiB each, the sixth keeps its newest 0.5 MiB, the seventh none.
  for (int i = 6; i >= 2; --i) EXPECT_EQ(ops[i]->output.size(), mib + mib / 2) << i;
  EXPECT_EQ(ops[1]->output.size(), mib / 2);
  EXPECT_TRUE(ops[1]->OutputTruncated);
  EXPECT_EQ(ops[0]->output.size(), 0u);
  EXPECT_EQ(ops[0]->output.capacity(), 0u) << "storage released";
  auto snap = kv::opSnapshotOutput(*ops[0], true);
  EXPECT_FALSE(snap.contains("output"));
  EXPECT_EQ(snap["outputTruncated"], true);
  EXPECT_FALSE(kv::opSnapshotOutput(*ops[6], true).contains("outputTruncated"));

  for (int i = 0; i < 100; ++i) ServerTestAccess::addFinishedOperation(*server, 10);
  EXPECT_EQ(ServerTestAccess::operationCount(*server), 100u) << "at most 100 finished operations are kept";
}

TEST(VisibleCommand, ShowsControlCharactersInsteadOfObeyingThem) {
  struct Case { std::string in, out; } cases[] = {
      {"ls -la", "ls -la"},
      {"echo \x1b[2J", "echo ^[[2J"},
      {"a\nb", "a\r\nb"},
      {"tab\there", "tab\there"},
      {"bell\x07 del\x7f", "bell^G del^?"},
      {"csi\xC2\x9B" "31m", "csi\\u009b31m"},
      {"привет", "привет"},
  };
  for (auto& c : cases) EXPECT_EQ(kv::visibleCommand(c.in), c.out) << c.out;
  EXPECT_EQ(kv::signalExitCode("KILL"), 137);
  EXPECT_EQ(kv::signalExitCode("TERM"), 143);
  EXPECT_EQ(kv::signalExitCode("NOPE"), -1);
}
