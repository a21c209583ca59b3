// File actions one after another on a server with a limit of channels per connection, over a link
// of 100 ms each way: the server still counts the last action's channel until it has read our
// CLOSE, so the next channel is asked for again once it has, and no action is refused.
#include "support/delayed_link.hpp"
#include "support/transfer_world.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace kvtest;
using kv::Json;

namespace {

struct Limit {
  std::string name;
  std::string config;  // sshd_config lines
  int heldDownloads;   // downloads that hold a channel each meanwhile
};

void PrintTo(const Limit& l, std::ostream* os) { *os << l.name; }

class ChannelRetry : public testing::TestWithParam<Limit> {};

TEST_P(ChannelRetry, SixtyActionsInARowAreNeverRefused) {
  DelayedLink link(100);
  ASSERT_TRUE(link.ok()) << link.error();
  DelayedSshd sshd(link, GetParam().config);
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  TransferWorld w(sshd);
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("retry");
  w.put(dir + "/read.txt", "read me\n");
  w.put(dir + "/data.bin", std::string(600000, 'd'));
  std::vector<std::string> held;
  for (int i = 0; i < GetParam().heldDownloads; ++i) {
    Json b = w.call("files.download.begin", {{"path", dir + "/data.bin"}});
    ASSERT_TRUE(b.contains("result")) << b.dump();
    held.push_back(b["result"]["downloadId"]);
  }

  std::map<std::string, int> failures;
  int failed = 0;
  for (int i = 0; i < 60; ++i) {
    Json r = i % 2 ? w.call("files.read", {{"path", dir + "/read.txt"}}) : w.call("files.list", {{"path", dir}});
    if (r.contains("result")) continue;
    ++failed;
    ++failures[w.errorOf(r)];
  }
  std::string summary;
  for (auto& [what, count] : failures) summary += "\n  " + std::to_string(count) + " × " + what;
  EXPECT_EQ(failed, 0) << summary;
  for (auto& id : held) w.call("files.download.cancel", {{"downloadId", id}});
}

INSTANTIATE_TEST_SUITE_P(Limits, ChannelRetry,
                         testing::Values(Limit{"MaxSessions2", "MaxSessions 2", 0},
                                         Limit{"MaxSessions10With8Downloads", "MaxSessions 10", 8}),
                         [](const testing::TestParamInfo<Limit>& info) { return info.param.name; });

}  // namespace
