// What the service keeps of finished operations, and how commands are echoed to the terminal.
#include "base/json.hpp"
#include "src/operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

// A finished operation with `outputBytes` of output, newest so far.
kv::OperationPtr addFinished(kv::OperationTable& table, size_t outputBytes) {
  static int made = 0;
  auto op = std::make_shared<kv::Operation>();
  op->id = "op_" + std::to_string(++made);
  op->status = "completed";
  op->output.append(std::string(outputBytes, 'o'), kv::kOperationRingBytes);
  table.add(op);
  return op;
}

}  // namespace

TEST(PruneOperations, KeepsTheNewestOutputWithinTheBudget) {
  kv::OperationTable table;
  const size_t mib = 1024 * 1024;
  std::vector<kv::OperationPtr> ops;
  for (int i = 0; i < 7; ++i) ops.push_back(addFinished(table, mib + mib / 2));
  // Newest first: five keep 1.5 MiB each, the sixth keeps its newest 0.5 MiB, the seventh none.
  for (int i = 6; i >= 2; --i) EXPECT_EQ(ops[i]->output.size(), mib + mib / 2) << i;
  EXPECT_EQ(ops[1]->output.size(), mib / 2);
  EXPECT_TRUE(ops[1]->outputTruncated);
  EXPECT_EQ(ops[0]->output.size(), 0u);
  EXPECT_EQ(ops[0]->output.capacity(), 0u) << "storage released";
  auto snap = kv::opSnapshotOutput(*ops[0], true, kv::Actor::Human);
  EXPECT_FALSE(snap.contains("output"));
  EXPECT_EQ(snap["outputTruncated"], true);
  EXPECT_FALSE(kv::opSnapshotOutput(*ops[6], true, kv::Actor::Human).contains("outputTruncated"));

  for (int i = 0; i < 100; ++i) addFinished(table, 10);
  EXPECT_EQ(table.size(), 100u) << "at most 100 finished operations are kept";
}

TEST(OperationSnapshot, AnAgentsCopyHidesAKeyWhoseBeginWasPruned) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\ndone";
  kv::Operation op;
  op.status = "completed";
  op.output.append(std::string(100, 'o') + key, kv::kOperationRingBytes);
  EXPECT_EQ(kv::opSnapshotOutput(op, true, kv::Actor::Mcp)["output"], std::string(100, 'o') + "[PRIVATE KEY REDACTED]\ndone");
  op.output.discard(110);  // pruning kept only the newest bytes: the begin marker is gone
  EXPECT_EQ(kv::opSnapshotOutput(op, true, kv::Actor::Mcp)["output"], "[PRIVATE KEY REDACTED]\ndone");
  EXPECT_EQ(kv::opSnapshotOutput(op, true, kv::Actor::Human)["output"], key.substr(10)) << "the user sees what was printed";
}

TEST(OperationSnapshot, AnAgentsCopyShowsMarksInPlaceOfTheRunsPrivateValues) {
  kv::Operation op;
  op.id = "op_1";
  op.status = "completed";
  op.privateValues.watch(op.id, kv::privateValueForms({"it's-s3cret", "a\x1b" "b-s3cret"}));
  const std::string printed = "+ deploy 'it'\"'\"'s-s3cret' 'a^[b-s3cret'\nit's-s3cret a\x1b" "b-s3cret\n";
  op.output.append(printed, kv::kOperationRingBytes);
  op.privateValues.noteAppend(op.output, printed.size());
  op.privateValues.stopWatching(op.id);
  EXPECT_EQ(kv::opSnapshotOutput(op, true, kv::Actor::Mcp)["output"],
            "+ deploy [PRIVATE VALUE REDACTED] [PRIVATE VALUE REDACTED]\n[PRIVATE VALUE REDACTED] [PRIVATE VALUE REDACTED]\n");
  EXPECT_EQ(kv::opSnapshotOutput(op, true, kv::Actor::Human)["output"], printed) << "the user sees what was printed";
}

// Output that quotes a value again (printf %q, a JSON dump) keeps its long pieces between the
// characters quoting changes: each of eight bytes or more is a form; shorter ones are not.
TEST(PrivateValueForms, PiecesBetweenTheCharactersQuotingChanges) {
  const auto forms = kv::privateValueForms({"tok-0123456789 x\"y $z abcdefgh", "short\\piece"});
  for (const char* piece : {"tok-0123456789", "abcdefgh"})
    EXPECT_NE(std::find(forms.begin(), forms.end(), piece), forms.end()) << piece;
  for (const char* piece : {"x", "y", "$z", "short", "piece"})
    EXPECT_EQ(std::find(forms.begin(), forms.end(), piece), forms.end()) << piece;
  EXPECT_EQ(kv::privateValueForms({"no-separators"}).size(), 4u) << "no piece beside the value itself";
}

// Every byte that some quoting writes otherwise splits the value: printf %q in the C locale and a
// JSON dump with ASCII escapes rewrite each control and each byte beyond ASCII, and %q escapes the
// shell's special characters, so the pieces around any such byte stay whole in their output. The
// letters, digits and "-._~" are kept by every quoting and split nothing.
TEST(PrivateValueForms, EveryByteQuotingMayRewriteSplitsTheValue) {
  const std::string left = "20cd693f", right = "820a6584e35d";
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<char>(b);
    const bool kept = std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~';
    const auto forms = kv::privateValueForms({left + c + right});
    const bool split = std::find(forms.begin(), forms.end(), left) != forms.end() &&
                       std::find(forms.begin(), forms.end(), right) != forms.end();
    EXPECT_EQ(split, !kept) << "byte " << b;
  }
  // A value of letters beyond ASCII or with an escape inside: its ASCII runs are forms of their own.
  const std::pair<const char*, const char*> values[] = {
      {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-20cd693f820a6584e35d", "-20cd693f820a6584e35d"},
      {"p\xC3\xA4ssw\xC3\xB6rd-20cd693f820a6584e35d", "rd-20cd693f820a6584e35d"},
      {"ab\x1b[31m-20cd693f820a6584e35d", "31m-20cd693f820a6584e35d"},
  };
  for (const auto& [value, piece] : values) {
    const auto forms = kv::privateValueForms({value});
    EXPECT_NE(std::find(forms.begin(), forms.end(), piece), forms.end()) << value;
  }
}

TEST(CancelOperation, EndsOnlyWhatIsActiveAndWakesItsWaiter) {
  for (const char* status : {"pending", "running", "completed", "failed", "cancelled"}) {
    kv::Operation op;
    op.status = status;
    bool active = op.active();
    EXPECT_EQ(kv::markCancelled(op), active) << status;
    EXPECT_EQ(op.status, active ? "cancelled" : status);
    EXPECT_EQ(op.done.fired(), active) << status;
  }
  kv::OperationTable table;
  auto running = std::make_shared<kv::Operation>();
  running->id = "op_a";
  running->sessionId = "session_1";
  running->status = "running";
  table.add(running);
  EXPECT_EQ(table.activeOf("session_1").size(), 1u);
  EXPECT_TRUE(table.anyActive());
  kv::markCancelled(*running);
  EXPECT_TRUE(table.activeOf("session_1").empty());
  EXPECT_FALSE(table.anyActive());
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
