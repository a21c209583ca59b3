// The archive packet bound over scripted byte streams (cut into random pieces, with time-outs in
// between) and once in front of OpenSSH's sftp-server.
#include "src/sftp_bounds.hpp"
#include "src/sftp_client.hpp"
#include "src/sftp_wire.hpp"
#include "support/process.hpp"
#include "support/sftp_local.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace kvtest;
using namespace std::chrono_literals;
using kv::ArchiveSFTPReader;

namespace {

constexpr uint8_t kStatus = 101;
constexpr uint8_t kData = 103;
constexpr uint8_t kName = 104;
constexpr const char* kLimit = "ARCHIVE_METADATA_LIMIT SFTP archive metadata exceeds the safe limit";

std::string u32(uint32_t v) {
  std::string s;
  kv::putUint32(s, v);
  return s;
}

// A packet whose length field says `length`; the body after the type (and, for NAME, the id and
// count) is filler.
std::string packet(uint8_t type, uint32_t length, uint32_t count = 0) {
  std::string p = u32(length) + std::string(1, char(type));
  if (type == kName) {
    p += u32(7) + u32(count);
    p.append(length - 9, 'n');
  } else {
    p.append(length - 1, char('a' + type % 26));
  }
  return p;
}

std::string nameList(uint32_t count) { return packet(kName, 9 + 12 * count, count); }

// Hands out a script in pieces of random size; every third read first times out.
class ScriptedStream final : public kv::ByteStream {
 public:
  explicit ScriptedStream(std::string script, uint32_t seed = 1) : script_(std::move(script)), rng_(seed) {}
  kv::Result<size_t> read(char* buf, size_t n, kv::Deadline) override {
    if (++reads_ % 3 == 0) return kv::RPCError::timeout("scripted time-out");
    if (pos_ == script_.size()) return size_t{0};
    size_t k = std::min({n, script_.size() - pos_, size_t(1 + rng_() % 70000)});
    std::memcpy(buf, script_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  kv::Err write(std::string_view, kv::Deadline) override { return std::nullopt; }
  void close() override {}
  size_t consumed() const { return pos_; }

 private:
  std::string script_;
  size_t pos_ = 0;
  std::mt19937 rng_;
  unsigned reads_ = 0;
};

// Reads through the bound until the end, the first error other than a time-out, or `limit` bytes.
struct Drained {
  std::string bytes;
  std::string error;  // "CODE message", or "" at a clean end
};

Drained drain(ArchiveSFTPReader& r, size_t limit = SIZE_MAX, uint32_t seed = 2) {
  Drained out;
  std::mt19937 rng(seed);
  std::string buf(1 << 20, '\0');
  while (out.bytes.size() < limit) {
    const size_t want = std::min<size_t>(1 + rng() % buf.size(), limit - out.bytes.size());
    auto n = r.read(buf.data(), want, kv::deadlineIn(1s));
    if (!n) {
      if (n.error().hasCode("TIMEOUT")) continue;
      auto e = n.error().toRPC();
      out.error = e.code + " " + e.message;
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf.data(), *n);
  }
  return out;
}

}  // namespace

TEST(ArchiveSFTPReader, BoundsOverTheClientsLife) {
  const uint32_t mib4 = 4 * 1024 * 1024;
  std::string status4 = packet(kStatus, mib4 - 4);  // 4 MiB counted, length field included
  std::string sevenStatus;
  for (int i = 0; i < 7; ++i) sevenStatus += status4;
  struct Case {
    const char* what;
    std::string script;
    std::string error;
  } cases[] = {
      {"length 0", u32(0) + "x", kLimit},
      {"length 4,194,305", u32(mib4 + 1) + std::string(1, char(kData)), kLimit},
      {"length 4,194,304 of DATA", packet(kData, mib4), ""},
      {"32 MiB of STATUS exactly", sevenStatus + status4, ""},
      {"32 MiB + 1 of STATUS", sevenStatus + packet(kStatus, mib4 - 3), kLimit},
      {"DATA never counts", sevenStatus + status4 + packet(kData, mib4) + packet(kData, 100), ""},
      {"a NAME count that fits its length", packet(kName, 9 + 12 * 5, 5), ""},
      {"a NAME count beyond its length", packet(kName, 9 + 12 * 5, 6), kLimit},
      {"a NAME shorter than its header", u32(8) + std::string(1, char(kName)) + std::string(7, 'x'), kLimit},
      {"30,016 names", nameList(15008) + nameList(15008), ""},
      {"30,017 names", nameList(15008) + nameList(15008) + nameList(1), kLimit},
      {"an end inside a length", std::string("\0\0", 2), "RUNTIME_ERROR SFTP stream ended inside a packet"},
      {"an end inside a body", packet(kData, 100).substr(0, 50), "RUNTIME_ERROR SFTP stream ended inside a packet"},
  };
  for (auto& c : cases) {
    ArchiveSFTPReader r(std::make_shared<ScriptedStream>(c.script));
    Drained d = drain(r);
    EXPECT_EQ(d.error, c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(d.bytes == c.script) << c.what << ": the bytes pass unchanged";
    } else {
      char b[16];
      auto again = r.read(b, sizeof b, kv::deadlineIn(1s));
      ASSERT_FALSE(again.ok()) << c.what;
      EXPECT_EQ(again.error().text(), d.error.substr(d.error.find(' ') + 1)) << c.what << ": the error is sticky";
    }
  }
}

TEST(ArchiveSFTPReader, PassesFortyMiBOfDataByteForByteAndNeverReadsPastAPacket) {
  std::string script;
  std::mt19937 rng(7);
  while (script.size() < 40u * 1024 * 1024) {
    std::string p = packet(kData, 1 + rng() % (4 * 1024 * 1024));
    for (size_t i = 5; i < p.size(); i += 997) p[i] = char(rng());
    script += p;
  }
  script += packet(kStatus, 30);
  ArchiveSFTPReader r(std::make_shared<ScriptedStream>(script, 11));
  Drained d = drain(r, SIZE_MAX, 12);
  EXPECT_EQ(d.error, "");
  EXPECT_TRUE(d.bytes == script);

  // Two packets: handing on the first takes exactly its bytes from the source, never more.
  const std::string first = packet(kStatus, 1000), second = packet(kData, 5000);
  auto source = std::make_shared<ScriptedStream>(first + second, 3);
  ArchiveSFTPReader two(source);
  Drained head = drain(two, first.size());
  EXPECT_EQ(head.bytes, first);
  EXPECT_EQ(source->consumed(), first.size());
}

TEST(ArchiveSFTPReader, ServesARealSftpServer) {
  if (!LocalSftpServer::available()) GTEST_SKIP() << "no sftp-server";
  TempDir dir;
  const std::string content = randomBytes(3 * 1024 * 1024 + 17, 5);
  writeFile(dir / "big", content);
  for (int i = 0; i < 300; ++i) writeFile(dir / ("f" + std::to_string(i)), "x");
  LocalSftpServer server(dir.path());
  ASSERT_TRUE(server.ok());
  auto client = kv::SftpClient::start(std::make_shared<ArchiveSFTPReader>(server.stream()), kv::deadlineIn(10s));
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto names = (*client)->listDir(dir.path(), kv::deadlineIn(10s));
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_EQ(names->size(), 303u);  // the files, "." and ".."
  auto h = (*client)->open(dir / "big", kv::kSftpRead, kv::SftpAttrs{}, kv::deadlineIn(10s));
  ASSERT_TRUE(h.ok());
  std::string back(content.size(), '\0');
  auto got = (*client)->readAt(*h, 0, back.data(), back.size(), kv::deadlineIn(20s));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, content.size());
  EXPECT_TRUE(back == content);
  (*client)->close();
}
