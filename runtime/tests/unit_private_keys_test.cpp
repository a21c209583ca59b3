// The private-key block rule as a terminal shows the text: markers coloured or otherwise broken up
// by escape sequences are still found, and the ring's note keeps a block hidden whose begin marker
// the ring has dropped.
#include "base/buffer.hpp"
#include "base/json.hpp"
#include "base/private_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kv::byteRing;
using kv::kPrivateKeyRedacted;

const std::string kMark = kPrivateKeyRedacted;
const std::string kBody = "\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\nAAAAAAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5\n";

// "-----<word> <label>PRIVATE KEY-----" with `in` put before each of the marker's characters that
// `where` names ('d' dashes, 'w' the word, 'l' the label, 'p' the words PRIVATE KEY).
std::string marker(const std::string& word, const std::string& label, const std::string& in, const std::string& where) {
  std::string out;
  auto put = [&](const std::string& part, char kind) {
    for (char c : part) out += (where.find(kind) != std::string::npos ? in : "") + std::string(1, c);
  };
  put("-----", 'd');
  put(word + " ", 'w');
  put(label, 'l');
  put("PRIVATE KEY", 'p');
  put("-----", 'd');
  return out;
}

}  // namespace

TEST(PrivateKeyMarkers, FoundThroughTerminalSequences) {
  const std::string grepBegin = "-----BEGIN OPENSSH \x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----";
  const std::string grepEnd = "-----END OPENSSH \x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----";
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"grep --color", "$ " + grepBegin + kBody + grepEnd + "\r\n$ ", "$ " + kMark + "\r\n$ "},
      {"colour before and after the markers stays outside",
       "\x1b[1m-----BEGIN RSA PRIVATE KEY-----\x1b[0m" + kBody + "\x1b[1m-----END RSA PRIVATE KEY-----\x1b[0m",
       "\x1b[1m" + kMark + "\x1b[0m"},
      {"every dash coloured", marker("BEGIN", "EC ", "\x1b[31m", "d") + kBody + marker("END", "EC ", "\x1b[m", "d"),
       "\x1b[31m" + kMark},
      {"every character coloured", marker("BEGIN", "ENCRYPTED ", "\x1b[38;5;196m", "dwlp") + kBody +
                                       marker("END", "ENCRYPTED ", "\x1b[0m", "dwlp"),
       "\x1b[38;5;196m" + kMark},
      {"sed highlighting the words", marker("BEGIN", "", "\x1b[1;33m", "p") + kBody + marker("END", "", "\x1b[0m", "p"), kMark},
      {"less -p standout", "-----BEGIN RSA \x1b[7mPRIVATE\x1b[27m KEY-----" + kBody + "-----END RSA \x1b[7mPRIVATE\x1b[27m KEY-----",
       kMark},
      {"tput sgr0 with its character-set designation",
       "-----BEGIN \x1b[1mRSA\x1b(B\x1b[m PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY\x1b(B\x1b[m-----", kMark},
      {"OSC hyperlink ended by ST", "-----BEGIN \x1b]8;;file:///k\x1b\\RSA\x1b]8;;\x1b\\ PRIVATE KEY-----" + kBody +
                                        "-----END RSA PRIVATE KEY-----", kMark},
      {"OSC title ended by BEL", "-----BEGIN\x1b]0;x\x07 RSA PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----", kMark},
      {"two-byte escapes", "-----BEGIN \x1b" "7RSA\x1b" "8 PRIVATE KEY-----" + kBody + "-----END RSA P\x1bMRIVATE KEY-----", kMark},
      {"hidden C0 controls", "--\x07---BEGIN RSA\x0f PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE\x08 KEY\x1b\x0e-----", kMark},
      {"a marker inside an unended OSC text is found", "\x1b]0;-----BEGIN RSA PRIVATE KEY-----" + kBody +
                                                           "-----END RSA PRIVATE KEY-----",
       "\x1b]0;" + kMark},
      {"a sixth dash before the marker stays", "------BEGIN \x1b[1mEC\x1b[m PRIVATE KEY-----x-----END EC PRIVATE KEY-----y",
       "-" + kMark + "y"},
      {"line ends are not skipped", "-----BEGIN RSA\r\n PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA\r\n PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----"},
      {"a tab is not skipped", "-----BEGIN RSA\tPRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA\tPRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----"},
      {"a CSI that eats a letter breaks the words as on the screen",
       "-----BEGIN RSA \x1b[1PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA \x1b[1PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----"},
      {"coloured public key stays", "-----BEGIN \x1b[1mPUBLIC\x1b[m KEY-----\nMCow\n-----END PUBLIC KEY-----",
       "-----BEGIN \x1b[1mPUBLIC\x1b[m KEY-----\nMCow\n-----END PUBLIC KEY-----"},
      {"coloured begin without an end stays in a single text", grepBegin + kBody, grepBegin + kBody},
      {"escape cut short at the end", "x -----BEGIN RSA \x1b[", "x -----BEGIN RSA \x1b["},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::redactPrivateKeys(c.in), c.out) << c.name;
    EXPECT_TRUE(kv::mayHoldPrivateKey(c.in)) << c.name;
  }
  EXPECT_FALSE(kv::mayHoldPrivateKey("plain -- text\r\n\t"));
}

TEST(PrivateKeyMarkers, PhrasesAsShown) {
  EXPECT_TRUE(kv::containsAsShown("a PRIVATE KEY----- b", "PRIVATE KEY-----"));
  EXPECT_TRUE(kv::containsAsShown("\x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----", "PRIVATE KEY-----"));
  EXPECT_TRUE(kv::containsAsShown("PRIVATE KEY\x1b]0;t\x07-----", "PRIVATE KEY-----"));
  EXPECT_FALSE(kv::containsAsShown("PRIVATE\n KEY-----", "PRIVATE KEY-----"));
  EXPECT_FALSE(kv::containsAsShown("\x1b[1mPRIVATE KEY", "PRIVATE KEY-----"));
}

namespace {

// What the agent must see of a stream held in a ring of `limit` bytes: the blocks found over the
// whole stream, cut to the part the ring still holds.
std::string expectedTail(const std::string& stream, size_t limit) {
  const size_t from = stream.size() > limit ? stream.size() - limit : 0;
  auto blocks = kv::privateKeyBlocks(stream, {.tailOpen = true});
  return kv::validUTF8Runs(kv::redactRange(stream, from, stream.size(), blocks));
}

}  // namespace

// The ring keeps a note of a block its dropped bytes cut, however the stream is written: whole, a
// byte at a time or in pieces that cut markers and escapes, and whatever the ring's limit (as long
// as a marker fits in it). After every write the agent sees what the whole stream's blocks give.
TEST(ReadRingKeyNote, TheHeldPartOfACutBlockStaysHidden) {
  const std::string grepBegin = "-----BEGIN OPENSSH \x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----";
  const std::string grepEnd = "-----END OPENSSH \x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----";
  const std::string filler(300, 'x');
  const std::vector<std::string> streams = {
      "$ head key\r\n" + grepBegin + kBody + filler,                                // no end yet
      "$ head key\r\n" + grepBegin + kBody + filler + kBody + grepEnd + "\r\n$ ls",  // the end comes later
      "-----BEGIN RSA PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----" + filler + "-----END RSA PRIVATE KEY-----",
      "a" + grepBegin + kBody + grepEnd + "b" + grepBegin + kBody + filler + "-----END EC PRIVATE KEY-----" + filler,
      std::string("--\x1b[31m---BEGIN RSA PRIVATE KEY-----") + kBody + filler + "-----END RSA \x1b[1mPRIVATE KEY-----z",
  };
  for (size_t s = 0; s < streams.size(); ++s) {
    const std::string& stream = streams[s];
    for (size_t limit : {64, 97, 150, 333, 1000}) {
      for (size_t piece : {1, 7, 50, 4096}) {
        byteRing ring;
        for (size_t at = 0; at < stream.size(); at += piece) {
          ring.append(stream.substr(at, piece), limit);
          const std::string written = stream.substr(0, at + piece);
          const auto agent = kv::readRingRedacted(ring, 0, true);
          ASSERT_EQ(agent.text, expectedTail(written, limit))
              << "stream " << s << " limit " << limit << " piece " << piece << " written " << written.size();
          EXPECT_EQ(agent.expired, written.size() > limit);
        }
      }
    }
  }
}

TEST(ReadRingKeyNote, SetByTheCutClearedPastTheEnd) {
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----";
  const std::string end = "-----END RSA PRIVATE KEY-----";
  byteRing ring;
  ring.append(begin + kBody, 128);
  EXPECT_FALSE(ring.keyCut().inside) << "nothing dropped yet";
  ring.append(std::string(40, 'x'), 128);
  EXPECT_TRUE(ring.keyCut().inside) << "the drop cut the begin marker";
  EXPECT_EQ(ring.keyCut().end, -1);
  EXPECT_EQ(kv::readRingRedacted(ring, 0, true).text, kMark) << "no end: the whole ring";
  ring.append(end + "\nafter", 128);
  EXPECT_TRUE(ring.keyCut().inside);
  EXPECT_EQ(kv::readRingRedacted(ring, 0, true).text, kMark + "\nafter");
  ring.append(std::string(120, 'y'), 128);  // the ring's start two dashes before the end marker's end
  EXPECT_TRUE(ring.keyCut().inside);
  EXPECT_EQ(ring.keyCut().end, ring.start() + 2);
  EXPECT_EQ(kv::readRingRedacted(ring, 0, true).text, kMark + "\nafter" + std::string(120, 'y'));
  ring.append("zz", 128);
  EXPECT_FALSE(ring.keyCut().inside) << "the end marker was dropped too";
  ring.append(end, 128);
  EXPECT_EQ(kv::readRingRedacted(ring, 0, true).text, ring.copyFrom(ring.start())) << "a later end alone is text";

  byteRing pruned;  // an operation's output pruned from its oldest bytes
  pruned.append(begin + kBody + "tail", 1 << 20);
  pruned.discard(begin.size() + 3);
  EXPECT_EQ(kv::readRingRedacted(pruned, 0, false).text, kMark);
  byteRing moved = std::move(pruned);
  EXPECT_TRUE(moved.keyCut().inside);
  EXPECT_FALSE(pruned.keyCut().inside);
}
