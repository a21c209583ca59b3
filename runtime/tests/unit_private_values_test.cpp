// Private values in an output ring: where they are noted, and what an agent's read shows of them
// wherever it begins and however the value arrived; the ring itself stays as it was written.
#include "base/private_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kv;

namespace {

constexpr size_t kLimit = 4096;
const std::string kSecret = "hunter2-4f9a";

RingRead agentRead(byteRing& ring, const PrivateValues& values, int64_t cursor, bool open = true) {
  return maskPrivateValues(ring, values, [&] { return readRingRedacted(ring, cursor, open); });
}

void append(byteRing& ring, PrivateValues& values, const std::string& bytes, size_t limit = kLimit) {
  ring.append(bytes, limit);
  values.noteAppend(ring, bytes.size());
}

// No four characters of the secret in a row.
void expectNoPiece(const std::string& text) {
  for (size_t i = 0; i + 4 <= kSecret.size(); ++i) EXPECT_EQ(text.find(kSecret.substr(i, 4)), std::string::npos) << text;
}

}  // namespace

TEST(PrivateValues, EveryReadShowsMarksOnlyAndTheRingKeepsItsBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // the secret arrives as these pieces
    int64_t cursorIntoSecret;         // where the read begins, counted from the secret's first byte
  };
  const Case cases[] = {
      {"whole, read from the start", {"$ deploy --token 'hunter2-4f9a' db1\r\n"}, -18},
      {"in two writes", {"$ deploy --token 'hunt", "er2-4f9a' db1\r\n"}, -18},
      {"in three writes", {"out: hun", "ter2-", "4f9a done\r\n"}, -5},
      {"read from inside it", {"$ deploy --token 'hunter2-4f9a' db1\r\n"}, 5},
      {"read from its last byte", {"$ deploy --token 'hunter2-4f9a' db1\r\n"}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    byteRing ring;
    PrivateValues values;
    append(ring, values, "login banner\r\n");
    values.watch("op_1", {kSecret, "'" + kSecret + "'"});
    std::string all = "login banner\r\n";
    for (const auto& w : c.writes) {
      append(ring, values, w);
      all += w;
      expectNoPiece(agentRead(ring, values, 0).text);  // every poll between the pieces too
    }
    values.stopWatching("op_1");
    append(ring, values, "$ ");
    all += "$ ";
    const int64_t at = static_cast<int64_t>(all.find(kSecret.substr(0, 3))) + c.cursorIntoSecret;
    const RingRead r = agentRead(ring, values, at);
    expectNoPiece(r.text);
    if (c.cursorIntoSecret < 0) {
      EXPECT_NE(r.text.find(kPrivateValueRedacted), std::string::npos) << r.text;
    }
    EXPECT_EQ(r.cursor, readRing(ring, at, true).cursor) << "the cursor is the user's";
    EXPECT_EQ(ring.copyFrom(0), all) << "the ring is as written";
    EXPECT_EQ(readRing(ring, 0, true).text, all) << "the user's read is unchanged";
  }
}

TEST(PrivateValues, TheEchoShowsOneMarkInPlaceOfTheQuotedWord) {
  byteRing ring;
  PrivateValues values;
  values.watch("op_1", {kSecret, "'" + kSecret + "'"});
  append(ring, values, "$ echo deploy --token 'hunter2-4f9a' 'db1'\r\ndeploy --token hunter2-4f9a db1\r\n");
  EXPECT_EQ(agentRead(ring, values, 0, false).text,
            "$ echo deploy --token [PRIVATE VALUE REDACTED] 'db1'\r\ndeploy --token [PRIVATE VALUE REDACTED] db1\r\n");
}

TEST(PrivateValues, AnOpenBeginningIsMaskedOnlyWhileTheValueIsWatched) {
  byteRing ring;
  PrivateValues values;
  values.watch("op_1", {kSecret});
  append(ring, values, "token: hunte");
  EXPECT_EQ(agentRead(ring, values, 0).text, std::string("token: ") + kPrivateValueRedacted);
  values.stopWatching("op_1");
  EXPECT_EQ(agentRead(ring, values, 0).text, "token: hunte") << "no run of the value is under way any more";
}

TEST(PrivateValues, APlaceCutByTheRingsStartStaysMasked) {
  byteRing ring;
  PrivateValues values;
  values.watch("op_1", {kSecret});
  append(ring, values, "xx " + kSecret, 20);
  values.stopWatching("op_1");
  append(ring, values, " yyyyyyyy", 20);  // the ring's start moves into the secret
  ASSERT_EQ(ring.copyFrom(ring.start()), kSecret.substr(1) + " yyyyyyyy");
  const RingRead r = agentRead(ring, values, 0, false);
  EXPECT_TRUE(r.expired);
  EXPECT_EQ(r.text, std::string(kPrivateValueRedacted) + " yyyyyyyy");
}

TEST(PrivateValues, PlacesOfEveryLengthShowAsMarksAndTheirNumberIsBounded) {
  for (size_t length = 3; length <= 7; ++length) {
    SCOPED_TRACE(length);
    const std::string value(length, 'q');
    byteRing ring;
    PrivateValues values;
    values.watch("op_1", {value});
    append(ring, values, "a " + value + " b");
    EXPECT_EQ(agentRead(ring, values, 0, false).text, std::string("a ") + kPrivateValueRedacted + " b");
  }
  byteRing ring;
  PrivateValues values;
  values.watch("op_1", {"zz"});
  std::string many;
  for (size_t i = 0; i < PrivateValues::kMaxPlaces + 10; ++i) many += "zz.";
  append(ring, values, many, 1 << 20);
  EXPECT_LE(values.places().size(), PrivateValues::kMaxPlaces);
  EXPECT_EQ(agentRead(ring, values, 0, false).text.find("zz"), std::string::npos);
}

// A watch with an end goes on until then and stops at the first sweep after it; what stops a
// watch on a ring whose end holds a long beginning of a form keeps that beginning masked, since no
// more bytes will finish or refute it; a short one is shown.
TEST(PrivateValues, WatchesEndAtTheirTimeAndLeaveALongOpenBeginningMasked) {
  using Clock = PrivateValues::Clock;
  const Clock::time_point t0 = Clock::now();
  byteRing ring;
  PrivateValues values;
  values.watch("op_1", {kSecret});
  values.watch("op_2", {"other-value-77"});
  values.watchUntil("op_1", t0 + std::chrono::minutes(10));
  EXPECT_EQ(values.nextEnd(), t0 + std::chrono::minutes(10));
  values.stopEnded(t0 + std::chrono::minutes(9), &ring);
  EXPECT_TRUE(values.watching("op_1"));
  append(ring, values, "late: " + kSecret + " and hunter2-4");
  EXPECT_EQ(agentRead(ring, values, 0).text, std::string("late: ") + kPrivateValueRedacted + " and " + kPrivateValueRedacted);
  values.stopEnded(t0 + std::chrono::minutes(10), &ring);
  EXPECT_FALSE(values.watching("op_1"));
  EXPECT_TRUE(values.watching("op_2")) << "a watch without an end lasts until stopped";
  EXPECT_FALSE(values.nextEnd());
  EXPECT_EQ(agentRead(ring, values, 0).text, std::string("late: ") + kPrivateValueRedacted + " and " + kPrivateValueRedacted)
      << "ten bytes of the value at the end stay masked";
  append(ring, values, "\nnext: hunter2-4f9a");
  EXPECT_EQ(agentRead(ring, values, 0).text,
            std::string("late: ") + kPrivateValueRedacted + " and " + kPrivateValueRedacted + "\nnext: hunter2-4f9a")
      << "after its end the value is no longer looked for";

  byteRing shortTail;
  PrivateValues ending;
  ending.watch("op_3", {kSecret});
  append(shortTail, ending, "x: hunte");
  ending.stopAll(shortTail);
  EXPECT_FALSE(ending.watching());
  EXPECT_EQ(agentRead(shortTail, ending, 0, false).text, "x: hunte") << "five bytes are below kSettledBytes";
}

// A ring that starts later watches what another holds, each watch until its own end.
TEST(PrivateValues, WatchAllCopiesEveryWatchWithItsEnd) {
  const auto end = PrivateValues::Clock::now() + std::chrono::minutes(10);
  PrivateValues held;
  held.watch("op_1", {kSecret}, end);
  held.watch("op_2", {"other-value-77"});
  PrivateValues later;
  later.watchAll(held);
  EXPECT_TRUE(later.watching("op_1"));
  EXPECT_TRUE(later.watching("op_2"));
  EXPECT_EQ(later.nextEnd(), end);
  byteRing ring;
  append(ring, later, "a " + kSecret + " b other-value-77");
  EXPECT_EQ(agentRead(ring, later, 0, false).text, std::string("a ") + kPrivateValueRedacted + " b " + kPrivateValueRedacted);
}
