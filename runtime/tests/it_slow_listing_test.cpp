// Listing a big folder: over a slow link the listing goes on as long as the server answers, and a
// server that stops answering in the middle of a listing still ends it at the time limit.
#include "support/delayed_link.hpp"
#include "support/transfer_world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace kvtest;
using kv::Json;

namespace {

// `n` empty files entry-00000 … in a new folder of the login's; the folder's path.
std::string folderOf(TransferWorld& w, const std::string& tag, int n) {
  const std::string dir = w.folder(tag);
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/entry-%05d.txt", i);
    std::ofstream(dir + name).put('x');
  }
  return dir;
}

}  // namespace

// 300 ms each way: READDIR brings about a hundred names a round trip, so 5,000 entries take
// about 30 s, well past the 20 s that the whole listing had before.
TEST(SlowListing, FiveThousandEntriesOverADelayedLinkAreListed) {
  DelayedLink link(300);
  ASSERT_TRUE(link.ok()) << link.error();
  DelayedSshd sshd(link);
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  TransferWorld w(sshd);
  ASSERT_TRUE(w.ready());
  const std::string dir = folderOf(w, "big", 5000);

  Json listed = w.call("files.list", {{"path", dir}});
  ASSERT_TRUE(listed.contains("result")) << w.errorOf(listed);
  EXPECT_EQ(listed["result"]["entries"].size(), 5000u);
}

TEST(SlowListing, AServerThatStopsAnsweringMidListingTimesOut) {
  FilterSshd stalling("sftp_stall_readdir.py");
  ASSERT_TRUE(stalling.get().ok()) << stalling.get().error();
  TransferWorld w(stalling.get());
  ASSERT_TRUE(w.ready());
  const std::string dir = folderOf(w, "stalled", 500);

  const auto started = std::chrono::steady_clock::now();
  Json listed = w.call("files.list", {{"path", dir}});
  EXPECT_EQ(w.errorOf(listed), "TIMEOUT The SFTP operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "the limit ends it";
  w.put(dir + "/entry-00000.txt", "still here\n");
  Json read = w.call("files.read", {{"path", dir + "/entry-00000.txt"}});
  EXPECT_EQ(read["result"]["content"], "still here\n") << "the session stays usable: " << read.dump();
}
