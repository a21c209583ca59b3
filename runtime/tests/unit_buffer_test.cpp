#include "base/buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using kv::byteRing;
using kv::readRing;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kRingLimit = 2 * kMiB;

// The byte at absolute offset k of a test stream: ASCII, and differing between near neighbours,
// so that a byte out of place shows.
char streamByte(int64_t k) { return static_cast<char>('!' + k % 89); }

std::string stream(int64_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = streamByte(from + static_cast<int64_t>(i));
  return s;
}

// Appends the next `n` bytes of the test stream.
void feed(byteRing& ring, size_t n, size_t limit) { ring.append(stream(ring.end(), n), limit); }

void expectHoldsStream(const byteRing& ring) {
  EXPECT_EQ(ring.copyFrom(ring.start()), stream(ring.start(), ring.size()));
}

TEST(ByteRing, GrowsAndDropsByTheRule) {
  struct Case {
    const char* name;
    size_t limit;
    std::vector<size_t> writes;
    size_t capacity, size;
    int64_t start;
  } cases[] = {
      {"empty write makes no buffer", kRingLimit, {0}, 0, 0, 0},
      {"first small write", kRingLimit, {10}, 4096, 10, 0},
      {"exactly the first length", kRingLimit, std::vector<size_t>(64, 64), 4096, 4096, 0},
      {"slow output doubles", kRingLimit, std::vector<size_t>(50, 100), 8192, 5000, 0},
      {"one large write jumps to its need", kRingLimit, {4000, 10000}, 14000, 14000, 0},
      {"slow output up to the limit", kRingLimit, std::vector<size_t>(3 * 1024, 1024), kRingLimit,
       kRingLimit, static_cast<int64_t>(kMiB)},
      {"full ring drops what it adds", kRingLimit, {kRingLimit, 100}, kRingLimit, kRingLimit, 100},
      {"write beyond the limit keeps its tail", kRingLimit, {3 * kMiB}, kRingLimit, kRingLimit,
       static_cast<int64_t>(kMiB)},
      {"write of exactly the limit replaces all", 8192, {100, 8192}, 8192, 8192, 100},
      {"growth stops at an odd limit", 6000, {5000, 5000}, 6000, 6000, 4000},
      {"limit below the first length", 100, {10, 95}, 100, 100, 5},
  };
  for (auto& c : cases) {
    byteRing ring;
    for (size_t n : c.writes) feed(ring, n, c.limit);
    EXPECT_EQ(ring.capacity(), c.capacity) << c.name;
    EXPECT_EQ(ring.size(), c.size) << c.name;
    EXPECT_EQ(ring.start(), c.start) << c.name;
    expectHoldsStream(ring);
  }
}

TEST(ByteRing, DiscardKeepsOffsetsAndReleasesWhenEmpty) {
  byteRing ring;
  feed(ring, 3000, 4096);
  feed(ring, 3000, 4096);  // wraps: 1904 dropped, the newest bytes run past the buffer's end
  ring.discard(1000);
  EXPECT_EQ(ring.start(), 2904);
  EXPECT_EQ(ring.size(), 3096u);
  EXPECT_EQ(ring.capacity(), 4096u);
  expectHoldsStream(ring);

  ring.discard(1'000'000);  // cut to what is held
  EXPECT_EQ(ring.start(), 6000);
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(ring.capacity(), 0u);

  // A released ring starts a new buffer but keeps counting from where it was.
  feed(ring, 10, 4096);
  EXPECT_EQ(ring.capacity(), 4096u);
  EXPECT_EQ(ring.start(), 6000);
  EXPECT_EQ(ring.end(), 6010);
  expectHoldsStream(ring);
}

TEST(ByteRing, MovedFromRingIsUsableAndEmpty) {
  byteRing a;
  feed(a, 5000, 4096);
  byteRing b = std::move(a);
  EXPECT_EQ(b.start(), 904);
  expectHoldsStream(b);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): the state after a move is the point
  EXPECT_EQ(a.end(), 0);
  feed(a, 10, 4096);
  EXPECT_EQ(a.copyFrom(0), stream(0, 10));
}

TEST(ByteRing, BoundedCopyStopsAtTheLimitAcrossTheWrap) {
  byteRing ring;
  feed(ring, 3 * kMiB, kRingLimit);  // the held bytes wrap around the buffer's end
  ASSERT_EQ(ring.start(), static_cast<int64_t>(kMiB));
  struct Case {
    int64_t from;
    size_t max;
    size_t length;
  } cases[] = {
      {0, 262144, 262144},                                            // clamped to the oldest byte
      {static_cast<int64_t>(3 * kMiB - 300000), 262144, 262144},      // a full chunk
      {static_cast<int64_t>(3 * kMiB - 37856), 262144, 37856},        // the rest
      {static_cast<int64_t>(3 * kMiB), 262144, 0},                    // nothing pending
      {static_cast<int64_t>(2 * kMiB - 10), 20, 20},                  // across the wrap
  };
  for (const auto& c : cases) {
    int64_t start = std::max(c.from, ring.start());
    EXPECT_EQ(ring.copyFrom(c.from, c.max), stream(start, c.length)) << c.from;
  }
}

TEST(ByteRing, OverwriteChangesOnlyHeldBytesAcrossTheWrap) {
  byteRing ring;
  feed(ring, 10, 16);
  feed(ring, 10, 16);  // 16 held from offset 4; the buffer wraps
  ASSERT_EQ(ring.start(), 4);
  struct Case {
    int64_t at;
    std::string bytes;
    int64_t changedFrom, changedTo;  // absolute, within what is held
  } cases[] = {
      {10, "abcdef", 10, 16},  // across the buffer's end
      {0, "abcdefgh", 4, 8},   // begins before the oldest byte
      {17, "abcdef", 17, 20},  // runs past the newest byte
      {1, "abc", 0, 0},        // wholly dropped already
      {20, "abc", 0, 0},       // wholly after the end
  };
  for (const auto& c : cases) {
    byteRing copy;
    feed(copy, 10, 16);
    feed(copy, 10, 16);
    copy.overwrite(c.at, c.bytes);
    std::string want = stream(4, 16);
    for (int64_t k = c.changedFrom; k < c.changedTo; ++k) want[static_cast<size_t>(k - 4)] = c.bytes[static_cast<size_t>(k - c.at)];
    EXPECT_EQ(copy.copyFrom(copy.start()), want) << c.at;
    EXPECT_EQ(copy.start(), 4);
    EXPECT_EQ(copy.end(), 20);
  }
}

TEST(ReadRing, ClampsTheCursorAcrossTheWrap) {
  byteRing ring;
  feed(ring, 3000, 4096);
  feed(ring, 3000, 4096);  // holds offsets 1904..6000; offset 4096 is back at index 0
  struct Case { int64_t cursor; int64_t from; bool expired; } cases[] = {
      {0, 1904, true},      {1903, 1904, true},   {1904, 1904, false}, {4095, 4095, false},
      {4096, 4096, false},  {5500, 5500, false},  {5999, 5999, false}, {6000, 6000, false},
      {7000, 6000, false},
  };
  for (auto& c : cases) {
    auto r = readRing(ring, c.cursor, true);
    EXPECT_EQ(r.text, stream(c.from, static_cast<size_t>(6000 - c.from))) << c.cursor;
    EXPECT_EQ(r.cursor, 6000) << c.cursor;
    EXPECT_EQ(r.expired, c.expired) << c.cursor;
  }
}

TEST(ReadRing, FirstOutputOfANewRing) {
  byteRing ring;
  auto empty = readRing(ring, 0, true);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.cursor, 0);
  EXPECT_FALSE(empty.expired);

  ring.append("0123456789", kRingLimit);
  auto r = readRing(ring, 0, true);
  EXPECT_EQ(r.text, "0123456789");
  EXPECT_EQ(r.cursor, 10);
  EXPECT_FALSE(r.expired);
}

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(ReadRing, HoldsBackOnlyAnIncompleteValidCharacterWhileOpen) {
  struct Case { std::string bytes; bool open; std::string text; int64_t cursor; } cases[] = {
      {"ab\xE2\x82", true, "ab", 2},                  // 2 of the 3 bytes of €
      {"ab\xE2\x82", false, "ab" + kFFFD, 4},
      {"ab\xE2", true, "ab", 2},
      {"\xC3\xA9\xE2", true, "\xC3\xA9", 2},          // a whole é, then a lead byte
      {"a\xC3", true, "a", 1},
      {"\xE2\x82\xAC", true, "\xE2\x82\xAC", 3},      // complete: nothing held
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", 4},
      // The second byte's narrowed ranges: still valid so far, so held back ...
      {"a\xE0\xA0", true, "a", 1},
      {"a\xED\x9F", true, "a", 1},
      {"a\xF0\x90", true, "a", 1},
      {"a\xF4\x8F\xBF", true, "a", 1},
      // ... and invalid whatever follows, so returned as they are.
      {"a\xE0\x80", true, "a" + kFFFD, 3},            // overlong
      {"a\xED\xA0", true, "a" + kFFFD, 3},            // surrogate half
      {"a\xF0\x8F", true, "a" + kFFFD, 3},            // overlong
      {"a\xF4\x90", true, "a" + kFFFD, 3},            // beyond U+10FFFF
      {"a\xE2\x41", true, "a" + kFFFD + "A", 3},
      {"a\xF5", true, "a" + kFFFD, 2},
      {"a\xC0", true, "a" + kFFFD, 2},
      {"a\x80\x80", true, "a" + kFFFD, 3},            // stray continuation bytes
      {"\xE2\x41\xC3", true, kFFFD + "A", 2},         // an invalid one, then a held one
      {"x\xFF\xFE\xC3", false, "x" + kFFFD, 4},       // one U+FFFD per invalid run
  };
  for (auto& c : cases) {
    byteRing ring;
    ring.append(c.bytes, kRingLimit);
    auto r = readRing(ring, 0, c.open);
    EXPECT_EQ(r.text, c.text) << testing::PrintToString(c.bytes) << " open=" << c.open;
    EXPECT_EQ(r.cursor, c.cursor) << testing::PrintToString(c.bytes) << " open=" << c.open;
  }
}

TEST(ReadRing, CharacterSplitBetweenWritesArrivesWhole) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  for (size_t split = 1; split < emoji.size(); ++split) {
    byteRing ring;
    ring.append("x" + emoji.substr(0, split), kRingLimit);
    auto first = readRing(ring, 0, true);
    EXPECT_EQ(first.text, "x") << split;
    EXPECT_EQ(first.cursor, 1) << split;

    ring.append(emoji.substr(split), kRingLimit);
    auto second = readRing(ring, first.cursor, true);
    EXPECT_EQ(second.text, emoji) << split;
    EXPECT_EQ(second.cursor, 5) << split;
  }
}

TEST(ReadRing, HoldBackLooksOnlyAtTheCopiedBytes) {
  byteRing ring;
  ring.append("\xE2\x82\xAC", kRingLimit);
  // From the middle of the character: its continuation bytes are invalid on their own.
  auto r = readRing(ring, 1, true);
  EXPECT_EQ(r.text, kFFFD);
  EXPECT_EQ(r.cursor, 3);
}

}  // namespace

// The agent's reads: a key block is found over the whole ring, however the reads and the writes
// cut it, while the human's read of the same ring shows every byte.
TEST(ReadRingRedacted, KeyBlocksAreReplacedWhereverTheReadCutsThem) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----";
  const std::string mark = "[PRIVATE KEY REDACTED]";
  const std::string head = "$ cat id\r\n" + begin + "\r\nb3BlbnNzaC1r\r\n";  // a key's first lines
  const std::string tail = "ZXktdjEAAAAA\r\n" + end + "\r\n$ ";                // and the rest of it
  const std::string key = begin + "\nb3BlbnNzaC1rZXktdjEAAAAA\n" + end;
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    int64_t cursor;
    bool open;
    size_t limit;
    std::string want;
  } cases[] = {
      {"whole key in one write", {"a " + key + " z"}, 0, true, kRingLimit, "a " + mark + " z"},
      {"first piece of a key still being printed", {head}, 0, true, kRingLimit, "$ cat id\r\n" + mark},
      {"second piece read from the first read's cursor", {head, tail}, static_cast<int64_t>(head.size()), true,
       kRingLimit, mark + "\r\n$ "},
      {"cursor five bytes into the begin line", {head, tail}, 15, true, kRingLimit, mark + "\r\n$ "},
      {"cursor inside the body", {head + tail}, static_cast<int64_t>(head.size()) + 3, true, kRingLimit, mark + "\r\n$ "},
      {"body without an end, session closed", {"x\n" + begin + "\nb3Bl\nbnNz\n"}, 0, false, kRingLimit, "x\n" + mark},
      {"output after an unended begin stays hidden", {begin + "\nb3Bl\n", "$ ls\r\nfile\r\n"}, 0, true, kRingLimit, mark},
      {"end whose begin was dropped", {begin + "\n" + std::string(60, 'Q') + "\n" + end + "\nafter"}, 0, true, 64,
       mark + "\nafter"},
      {"ring start inside the begin marker", {"ab" + begin + "\nQQ\n" + end + "\nok"}, 0, true, begin.size() + end.size() + 5,
       mark + "\nok"},
      {"end alone with nothing dropped stays", {"x " + end + " y"}, 0, true, kRingLimit, "x " + end + " y"},
      {"read after the block shows plain text", {key + "\nplain"}, static_cast<int64_t>(key.size()), true, kRingLimit,
       "\nplain"},
      {"one mark for each block a read reaches", {key + " mid " + key + " z"}, 20, true, kRingLimit,
       mark + " mid " + mark + " z"},
      {"empty read at the end of an open block", {begin + "\nb3"}, static_cast<int64_t>(begin.size()) + 3, true,
       kRingLimit, ""},
      {"public key block stays", {"-----BEGIN PUBLIC KEY-----\nMCow\n-----END PUBLIC KEY-----"}, 0, true, kRingLimit,
       "-----BEGIN PUBLIC KEY-----\nMCow\n-----END PUBLIC KEY-----"},
  };
  for (const auto& c : cases) {
    byteRing ring;
    std::string written;
    for (const auto& w : c.writes) {
      ring.append(w, c.limit);
      written += w;
    }
    const auto agent = kv::readRingRedacted(ring, c.cursor, c.open);
    const auto human = readRing(ring, c.cursor, c.open);
    EXPECT_EQ(agent.text, c.want) << c.name;
    EXPECT_EQ(agent.cursor, human.cursor) << c.name;
    EXPECT_EQ(agent.expired, human.expired) << c.name;
    EXPECT_EQ(human.text, ring.copyFrom(std::max(c.cursor, ring.start()))) << c.name << ": the human reads every byte";
  }
}

TEST(ReadRingRedacted, HeldBackCharacterInsideAnOpenBlockKeepsTheCursor) {
  byteRing ring;
  ring.append("-----BEGIN PRIVATE KEY-----\nab\xE2\x82", kRingLimit);
  const auto r = kv::readRingRedacted(ring, 0, true);
  EXPECT_EQ(r.text, "[PRIVATE KEY REDACTED]");
  EXPECT_EQ(r.cursor, ring.end() - 2);
}

// The agent's reads keep their scan of a ring's rows from one read to the next; what they give must
// be what a read that scans every held byte afresh gives. Generated output of key rows drawn in
// the ways full-screen programs and listings draw them, mixed with other text, markers and
// sequences that run over line breaks, written in pieces of every size into a ring that drops
// bytes at every offset, read after each piece from the start and from a cursor, open and closed.
TEST(ReadRingRedacted, AKeptScanReadsAsAFreshOne) {
  const std::vector<std::string> pieces = {
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAABlwAAAAdzc2gtcn\r\n",
      "QmFzZTY0IGVuY29kZWQgcmFuZG9tIGJ5dGVzIGZyb20gL2Rldi91cmFuZG9tIGFz\r\n",
      "\r\x1b[K\x1b[H\x1bMAAAAB3NzaC1yc2EAAAADAQABAAABgQDd4Vb5Ttm0Pq9wX2yZ1K\r\n\x1b[24;1H\r\x1b[K:\x1b[K",
      "     12\tMIIEpAIBAAKCAQEAx3Vb5Ttm0Pq9wX2yZ1KaBcDeFgHiJkLmNoPqRsTuVwXyZ012\n",
      "+b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAABlwAAAAdzc2gtcn\n",
      "> QmFzZTY0IGVuY29kZWQgcmFuZG9tIGJ5dGVzIGZyb20gL2Rldi91cmFuZG9tIGFz$\n",
      "QmFzZTY0IGVuY29kZWQgcmFuZG9tIGJ5\r\nZHRlcyBmcm9tIC9kZXYvdXJhbmRvbSBh\r\n",
      "-----BEGIN OPENSSH \x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----\r\n",
      "-----END RSA PRIVATE KEY-----\r\n",
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0A1B\n\n",
      "$ ls -l\r\n-rw-r--r-- 1 kv kv 4096 Dec 17 \x1b[01;34mkey\x1b[0m\r\n",
      "\x1bPq\r\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAABlwAAAAdzc2gtcn\r\n\x1b\\",
      "\x1bP1$r",
      "x\r\x1b[3;1H", "12:", "  ", "\x1b[2J", "\xe2\x80\x8b", "\xc2\x9b" "1A", "\x1b]0;title\x07", "\t", "é\r\n",
  };
  std::mt19937 random(73);
  for (int round = 0; round < 60; ++round) {
    const size_t limit = 600 + random() % 3000;
    byteRing kept, fresh;
    for (int write = 0; write < 400; ++write) {
      std::string chunk;
      const size_t parts = 1 + random() % 6;
      for (size_t k = 0; k < parts; ++k) chunk += pieces[random() % pieces.size()];
      chunk = chunk.substr(random() % std::min<size_t>(chunk.size(), 40));  // pieces cut anywhere
      for (size_t at = 0; at < chunk.size();) {
        const size_t n = std::min(chunk.size() - at, 1 + random() % 200);
        kept.append(std::string_view(chunk).substr(at, n), limit);
        fresh.append(std::string_view(chunk).substr(at, n), limit);
        at += n;
      }
      if (random() % 50 == 0) {
        const int64_t at = kept.start() + static_cast<int64_t>(random() % kept.size());
        kept.overwrite(at, ":x:");
        fresh.overwrite(at, ":x:");
      }
      const bool open = random() % 4 != 0;
      const int64_t cursor = random() % 3 == 0 ? kept.start() + static_cast<int64_t>(random() % (kept.size() + 1)) : 0;
      const auto a = kv::readRingRedacted(kept, cursor, open);
      fresh.keyScan().reset();
      const auto b = kv::readRingRedacted(fresh, cursor, open);
      ASSERT_EQ(a.text, b.text) << "round " << round << " write " << write;
      ASSERT_EQ(a.cursor, b.cursor) << "round " << round << " write " << write;
      ASSERT_EQ(a.expired, b.expired);
    }
  }
}
