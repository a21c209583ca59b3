// The wire codec shared by key blobs and SFTP, and the SFTP attribute record encoded and decoded by
// its one field list.
#include "src/sftp_wire.hpp"
#include "src/ssh_server_compat.hpp"
#include "src/ssh_wire.hpp"

#include <gtest/gtest.h>

using namespace kv;

namespace {

// Takes ints so that values above 0x7f need no cast at the call, and keeps zero bytes, which a
// plain C string would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace

// The widths 1, 8 and 4 are written without alignment or gaps, so the result has 13 bytes. The
// reader has to ask for the same widths in the same order, since the wire carries no type marks.
TEST(SshWire, EveryWidthIsBigEndianAndAShortReadTakesNothing) {
  std::string out;
  putUint8(out, 0xfe);
  putUint64(out, 0x0102030405060708ull);
  putUint32(out, 0xa1b2c3d4);
  EXPECT_EQ(out, bytes({0xfe, 1, 2, 3, 4, 5, 6, 7, 8, 0xa1, 0xb2, 0xc3, 0xd4}));

  WireReader r(out);
  uint8_t b = 0;
  uint64_t q = 0;
  uint32_t w = 0;
  ASSERT_TRUE(r.uint8(b) && r.uint64(q) && r.uint32(w));
  EXPECT_EQ(b, 0xfe);
  EXPECT_EQ(q, 0x0102030405060708ull);
  EXPECT_EQ(w, 0xa1b2c3d4u);
  EXPECT_TRUE(r.done());
  EXPECT_FALSE(r.uint8(b));

  // Bytes 1 to 7 are all but the last of the 64-bit number, one too few for the read.
  WireReader seven(std::string_view(out).substr(1, 7));
  EXPECT_FALSE(seven.uint64(q));
  EXPECT_EQ(seven.rest().size(), 7u) << "a failed read takes nothing";
}

// A count is accepted only if that many entries of the given least size fit into what follows.
// With 16 bytes left, 2 entries of 8 fit and 3, which need 24, do not. An entry size of 0 sets no
// bound, and the last row has only three bytes, too few for the count itself.
TEST(SshWire, CountsMustFitTheRestAndLongMessagesAreRefusedWhole) {
  struct Case {
    std::string data;
    size_t entryBytes;
    bool ok;
  } cases[] = {
      {bytes({0, 0, 0, 2}) + std::string(16, 'x'), 8, true},
      {bytes({0, 0, 0, 3}) + std::string(16, 'x'), 8, false},
      {bytes({0, 0, 0, 0}), 8, true},
      {bytes({0xff, 0xff, 0xff, 0xff}) + "ab", 1, false},
      {bytes({0, 0, 0, 2}) + "ab", 0, true},
      {bytes({0, 0, 1}), 1, false},
  };
  for (auto& c : cases) {
    WireReader r(c.data);
    // 99 occurs in no row, so a value written on refusal would show.
    uint32_t n = 99;
    EXPECT_EQ(r.count(n, c.entryBytes), c.ok) << testing::PrintToString(c.data);
    // Success takes the 4 bytes of the count and leaves the entries; refusal takes nothing.
    EXPECT_EQ(r.rest().size(), c.ok ? c.data.size() - 4 : c.data.size());
    if (!c.ok) {
      EXPECT_EQ(n, 99u) << "a refused count is not handed out";
    }
  }

  // One byte over the limit makes even a four-byte read fail, although those bytes are there.
  // Without its first byte the data is exactly at the limit and reads normally.
  std::string big(kWireMaxBytes + 1, '\0');
  uint32_t v = 0;
  EXPECT_FALSE(WireReader(big).uint32(v));
  EXPECT_TRUE(WireReader(std::string_view(big).substr(1)).uint32(v));
}

TEST(SftpWire, AttributesRoundTripForEveryFieldSet) {
  SftpAttrs all;
  all.flags = SftpAttrs::kSize | SftpAttrs::kUidGid | SftpAttrs::kPermissions | SftpAttrs::kTimes | SftpAttrs::kExtended;
  all.size = 0x1122334455667788ull;
  all.uid = 1000;
  all.gid = 1001;
  all.permissions = 0100644;
  all.atime = 1700000000;
  all.mtime = 1700000001;
  all.extended = {{"a@x", "1"}, {"b@x", ""}};
  // The 32 masks are all subsets of the five flags, with bit i choosing flags[i]: mask 5 has bits
  // 0 and 2 and so selects size and permissions.
  for (uint32_t mask = 0; mask < 32; ++mask) {
    SftpAttrs a = all;
    a.flags = 0;
    const uint32_t flags[] = {SftpAttrs::kSize, SftpAttrs::kUidGid, SftpAttrs::kPermissions, SftpAttrs::kTimes,
                              SftpAttrs::kExtended};
    for (int i = 0; i < 5; ++i)
      if (mask & (1u << i)) a.flags |= flags[i];
    // Only what the flags name goes on the wire, so only that comes back.
    SftpAttrs expected;
    expected.flags = a.flags;
    if (a.has(SftpAttrs::kSize)) expected.size = a.size;
    if (a.has(SftpAttrs::kUidGid)) expected.uid = a.uid, expected.gid = a.gid;
    if (a.has(SftpAttrs::kPermissions)) expected.permissions = a.permissions;
    if (a.has(SftpAttrs::kTimes)) expected.atime = a.atime, expected.mtime = a.mtime;
    if (a.has(SftpAttrs::kExtended)) expected.extended = a.extended;

    std::string wire;
    sftp::putAttrs(wire, a);
    WireReader r(wire);
    SftpAttrs back;
    ASSERT_TRUE(sftp::readAttrs(r, back)) << mask;
    EXPECT_TRUE(r.done()) << mask;
    EXPECT_EQ(back, expected) << mask;
    // Every shorter prefix must be refused, so a record cut between two fields cannot pass for one
    // with fewer fields.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
      WireReader shortWire(std::string_view(wire).substr(0, cut));
      EXPECT_FALSE(sftp::readAttrs(shortWire, back)) << mask << " cut at " << cut;
    }
  }
}

// The software name has to follow "SSH-2.0-" directly: the word alone, or later in the line, does
// not count.
TEST(SshServerCompat, OnlyDropbearHoldsANewChannelBackWhileAClosedOneLingers) {
  const std::pair<const char*, bool> cases[] = {
      {"SSH-2.0-dropbear_2022.83", true},
      {"SSH-2.0-dropbear", true},
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", false},
      {"SSH-2.0-OpenSSH_9.2p1 dropbear", false},  // a comment is not the version
      {"SSH-2.0-AsyncSSH_2.13.0", false},
      {"SSH-2.0-libssh_0.10.4", false},
      {"dropbear", false},
      {"", false},
  };
  for (auto [id, waits] : cases) EXPECT_EQ(opensWaitForLingeringCloses(id), waits) << id;
}
