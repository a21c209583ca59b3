// The private-key block rule as a terminal shows the text: markers coloured or otherwise broken up
// by escape sequences are still found, and the ring's note keeps a block hidden whose begin marker
// the ring has dropped.
#include "base/buffer.hpp"
#include "base/json.hpp"
#include "base/private_keys.hpp"

#include <gtest/gtest.h>

#include <cctype>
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
      // A begin marker broken up is none; the end marker then closes the body lines before it.
      {"line ends are not skipped", "-----BEGIN RSA\r\n PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA\r\n PRIVATE KEY-----\n" + kMark},
      {"a tab is not skipped", "-----BEGIN RSA\tPRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA\tPRIVATE KEY-----\n" + kMark},
      {"a CSI that eats a letter breaks the words as on the screen",
       "-----BEGIN RSA \x1b[1PRIVATE KEY-----" + kBody + "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA \x1b[1PRIVATE KEY-----\n" + kMark},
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
  auto blocks = kv::privateKeyBlocks(stream, {.tailOpen = true, .bodyRuns = true});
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
          const auto agent = kv::readRingRedacted(ring, 0, false);
          ASSERT_EQ(agent.text, expectedTail(written, limit))
              << "stream " << s << " limit " << limit << " piece " << piece << " written " << written.size();
          EXPECT_EQ(agent.expired, written.size() > limit);
          // While more may come, the read stops before an undecided tail.
          ASSERT_TRUE(agent.text.starts_with(kv::readRingRedacted(ring, 0, true).text));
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
  EXPECT_EQ(kv::readRingRedacted(ring, 0, false).text, kMark + "\nafter" + std::string(120, 'y'));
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

namespace {

// `count` lines of `width` base64 characters, each ended by `end`.
std::string bodyLines(size_t count, size_t width, const std::string& end = "\r\n") {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t l = 0; l < count; ++l) {
    for (size_t k = 0; k < width; ++k) out += alphabet[(l * 7 + k * 13) % alphabet.size()];
    out += end;
  }
  return out;
}

// What the agent reads of `stream` written into a fresh ring, from 0, with the stream closed.
std::string agentRead(const std::string& stream) {
  byteRing ring;
  ring.append(stream, 1 << 20);
  return kv::readRingRedacted(ring, 0, false).text;
}

}  // namespace

// Begin lines broken up by sequences that the terminal acts on without showing them: the marker
// is still found, so a key with no end marker yet is hidden from its begin line on.
TEST(PrivateKeyMarkers, FoundThroughControlStringsC1AndZeroWidthCharacters) {
  const std::string body = bodyLines(3, 64);
  const struct {
    const char* name;
    std::string begin;
  } cases[] = {
      {"DCS", "-----BEGIN RSA \x1bPq#0;2;0;0;0\x1b\\PRIVATE KEY-----"},
      {"APC", "-----BEGIN RSA PRIV\x1b_any text\x1b\\ATE KEY-----"},
      {"PM", "-----BEGIN \x1b^note\x1b\\RSA PRIVATE KEY-----"},
      {"SOS", "---\x1bXstring\x1b\\--BEGIN RSA PRIVATE KEY-----"},
      {"DCS ended by a C1 ST", "-----BEGIN RSA \x90q\x9cPRIVATE KEY-----"},
      {"8-bit CSI as a raw byte", "-----BEGIN RSA \x9b" "1mPRIVATE\x9b" "0m KEY-----"},
      {"8-bit CSI in UTF-8", "-----BEGIN RSA \xc2\x9b" "1mPRIVATE\xc2\x9b" "0m KEY-----"},
      {"8-bit OSC in UTF-8 ended by a UTF-8 ST", "-----BEGIN \xc2\x9d" "0;title\xc2\x9cRSA PRIVATE KEY-----"},
      {"other C1 controls", "-----BEGIN RSA\x84 PRIVATE\xc2\x85 KEY-----"},
      {"zero-width space, joiners, word joiner and BOM",
       "--\xe2\x80\x8b---BEGIN\xe2\x80\x8c RSA\xe2\x80\x8d PRIVATE\xe2\x81\xa0 KEY\xef\xbb\xbf-----"},
      {"a return that overwrites the dashes", "XXXXXBEGIN RSA PRIVATE KEY-----\r-----"},
      {"a return that overwrites the words", "-----BEGIN RSA XXXXXXXXXXX-----\r-----BEGIN RSA PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    const std::string text = "$ cat key\r\n" + c.begin + "\r\n" + body;
    const auto blocks = kv::privateKeyBlocks(text, {.tailOpen = true});
    EXPECT_EQ(kv::redactRange(text, 0, text.size(), blocks), "$ cat key\r\n" + kMark) << c.name;
    EXPECT_TRUE(kv::mayHoldPrivateKey(c.begin)) << c.name;
  }
  // A return that leaves the line otherwise than a marker, or ends it, breaks nothing.
  for (const std::string line : {"-----BEGIN RSA PRIVATE KEY--\r--", "-----BEGIN RSA PRIVATE\rXXXXXXXXXXXXXXXX KEY-----"}) {
    const std::string text = line + "\r\n" + body;
    EXPECT_EQ(kv::redactRange(text, 0, text.size(), kv::privateKeyBlocks(text, {.tailOpen = true})), text) << line;
  }
  EXPECT_FALSE(kv::mayHoldPrivateKey("plain -- text\r\n\t"));
  EXPECT_TRUE(kv::containsAsShown("PRIVATE\xc2\x9b" "1m KEY\xe2\x80\x8b-----", "PRIVATE KEY-----"));
}

// Full-screen programs draw a long key without its begin line: the end marker closes the run of
// body lines before it; without a marker in view, a stream that has shown one hides such runs.
TEST(PrivateKeyMarkers, KeyBodyLinesWithoutTheirBeginLine) {
  const std::string end = "-----END RSA PRIVATE KEY-----";
  const std::string tmuxLines = bodyLines(20, 64, "\x1b[K\r\n") + bodyLines(1, 40, "\x1b[K\r\n");
  const struct {
    const char* name;
    std::string in, out;
  } single[] = {
      {"tmux's redraw after cat", "$ cat key\r\n\x1b[?2004l\x1b[1;23r\x1b[1;1H\x1b[23S" + tmuxLines + end + "\x1b[K\r\n\x1b[23;1H$ ",
       "$ cat key\r\n\x1b[?2004l\x1b[1;23r\x1b[1;1H\x1b[23S" + kMark + "\x1b[K\r\n\x1b[23;1H$ "},
      {"vim's screen, lines placed by the cursor", "\x1b[1;1H" + bodyLines(3, 64, "\x1b[2;1H") + bodyLines(1, 30, "\x1b[22;61H\x1b[K\x1b[23;1H") + end,
       "\x1b[1;1H" + kMark},
      {"tail -n +2", "$ tail -n +2 key\r\n" + bodyLines(2, 70, "\n") + end + "\n$ ", "$ tail -n +2 key\r\n" + kMark + "\n$ "},
      {"fold -w 40", "$ fold -w 40 key\r\n" + bodyLines(4, 40, "\r\n") + bodyLines(1, 24, "\r\n") + end, "$ fold -w 40 key\r\n" + kMark},
      {"the header lines of an encrypted key", "$ x\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0A1B2C\n\n" + bodyLines(2, 64, "\n") + end,
       "$ x\n" + kMark},
      {"a run that reaches the text's start", bodyLines(2, 64).substr(30) + end + "\r\n", kMark + "\r\n"},
      {"colour on the end line", bodyLines(2, 64) + "\x1b[1m" + end + "\x1b[m", kMark + "\x1b[m"},
      {"an end glued to other text stays", "text " + bodyLines(1, 64, "") + end, "text " + bodyLines(1, 64, "") + end},
      {"an end after a line of other text stays", "foo bar\r\n" + end + "\r\n", "foo bar\r\n" + end + "\r\n"},
      {"a run broken by other text before the end stays", bodyLines(2, 64) + "$ echo\r\n" + end,
       bodyLines(2, 64) + "$ echo\r\n" + end},
  };
  for (const auto& c : single) EXPECT_EQ(kv::redactPrivateKeys(c.in), c.out) << c.name;

  // Streams: after a marker, three key lines, or one placed by the cursor, are hidden.
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\n" + bodyLines(2, 64, "\n") + end + "\n";
  const std::string lessUp = "\x1b[7m(END)\x1b[27m\x1b[K\r\x1b[K\x1b[H\x1bM" + bodyLines(1, 64) + "\x1b[24;1H\r\x1b[K:\x1b[K";
  const struct {
    const char* name;
    std::string in, out;
  } streams[] = {
      {"less scrolled back one line", key + lessUp, kMark + "\n\x1b[7m(END)\x1b[27m\x1b[K\r\x1b[K\x1b[H\x1bM" + kMark + "\r\n\x1b[24;1H\r\x1b[K:\x1b[K"},
      {"less paged back", key + "\x1b[H\x1b[2J" + bodyLines(23, 64) + ":", kMark + "\n\x1b[H\x1b[2J" + kMark + "\r\n:"},
      {"three printed lines", key + "$ x\r\n" + bodyLines(3, 70) + "$ ", kMark + "\n$ x\r\n" + kMark + "\r\n$ "},
      {"two printed lines stay", key + "$ x\r\n" + bodyLines(2, 64) + "$ ", kMark + "\n$ x\r\n" + bodyLines(2, 64) + "$ "},
      {"lines of other widths stay", key + "$ x\r\n" + bodyLines(5, 76) + "$ ", kMark + "\n$ x\r\n" + bodyLines(5, 76) + "$ "},
      {"before the first marker stays", "$ x\r\n" + bodyLines(3, 64) + key, "$ x\r\n" + bodyLines(3, 64) + kMark + "\n"},
      {"without a marker, less's line stays", lessUp, lessUp},
      {"without a marker, openssl base64 stays", "$ openssl base64 <f\r\n" + bodyLines(30, 64) + "$ ",
       "$ openssl base64 <f\r\n" + bodyLines(30, 64) + "$ "},
  };
  for (const auto& c : streams) EXPECT_EQ(agentRead(c.in), c.out) << c.name;

  // A marker that the ring has dropped still counts.
  byteRing ring;
  const std::string after = bodyLines(3, 64) + "$ ";
  const size_t limit = key.size() + 302;  // the next write drops the key and some dots
  ring.append(key + std::string(300, '.') + "\r\n", limit);
  EXPECT_FALSE(ring.keyCut().seen) << "nothing dropped yet";
  ring.append(after, limit);
  EXPECT_TRUE(ring.keyCut().seen);
  EXPECT_FALSE(ring.keyCut().inside);
  const std::string held = ring.copyFrom(ring.start());
  ASSERT_EQ(held.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(kv::readRingRedacted(ring, 0, false).text, held.substr(0, held.size() - after.size()) + kMark + "\r\n$ ");
}

// While output may still come, a run of body lines at the ring's end is left for a later read:
// its end marker (or other text) decides it, and a reader polling meanwhile sees none of it.
TEST(ReadRingKeyNote, AnUndecidedTailWaitsForTheNextRead) {
  const std::string end = "-----END RSA PRIVATE KEY-----";
  byteRing ring;
  const std::string head = "$ cat key\r\n\x1b[1;1H";
  ring.append(head, 1 << 20);
  std::string seen;
  int64_t cursor = 0;
  const auto poll = [&] {
    const auto r = kv::readRingRedacted(ring, cursor, true);
    seen += r.text;
    cursor = r.cursor;
  };
  const std::string stream = bodyLines(5, 64) + bodyLines(1, 20) + end + "\r\n$ ";
  for (size_t at = 0; at < stream.size(); at += 20) {  // twelve characters or more in the first piece
    ring.append(stream.substr(at, 20), 1 << 20);
    poll();
  }
  EXPECT_EQ(seen, head + kMark + "\r\n$ ");
  EXPECT_EQ(cursor, ring.end());

  // Ordinary output is held only until other text ends its run.
  byteRing plain;
  plain.append("$ base64 f\r\n" + bodyLines(2, 76), 1 << 20);
  const auto held = kv::readRingRedacted(plain, 0, true);
  EXPECT_EQ(held.text, "$ base64 f\r\n");
  EXPECT_EQ(held.cursor, 12);
  plain.append("$ ", 1 << 20);
  EXPECT_EQ(kv::readRingRedacted(plain, held.cursor, true).text, bodyLines(2, 76) + "$ ");
  byteRing shortWord;
  shortWord.append("$ ls\r\nnotes\r\n", 1 << 20);
  EXPECT_EQ(kv::readRingRedacted(shortWord, 0, true).text, "$ ls\r\nnotes\r\n") << "fewer than twelve characters";
}

namespace {

// A program's way of showing a file's lines: what it puts before and after each (the line's number
// given), and the blank columns it puts before the rest of a line the terminal's width wrapped.
struct LineForm {
  const char* name;
  std::string (*prefix)(size_t n);
  const char* suffix;
  bool indentsWrap;
  const char* colour;  // around every row, "" for none
};

std::string padded(size_t n, size_t width) {
  std::string d = std::to_string(n);
  return std::string(width > d.size() ? width - d.size() : 0, ' ') + d;
}

const LineForm kLineForms[] = {
    {"cat -n, nl", [](size_t n) { return padded(n, 6) + "\t"; }, "", false, ""},
    {"grep -n", [](size_t n) { return std::to_string(n) + ":"; }, "", false, ""},
    {"less -N", [](size_t n) { return padded(n, 7) + " "; }, "", false, ""},
    {"vim with number", [](size_t n) { return padded(n, 3) + " "; }, "", true, ""},
    {"vim with number and list", [](size_t n) { return padded(n, 3) + " "; }, "$", true, ""},
    {"diff", [](size_t) { return std::string("> "); }, "", false, ""},
    {"git's pager, an added file", [](size_t) { return std::string("+"); }, "", false, "\x1b[32m"},
    {"unified diff", [](size_t) { return std::string("+"); }, "", false, ""},
    {"an indent", [](size_t) { return std::string("    "); }, "", false, ""},
    {"cat -A", [](size_t) { return std::string(); }, "$", false, ""},
    {"no prefix", [](size_t) { return std::string(); }, "", false, ""},
};

// The rows a terminal `columns` wide (0: wide enough) shows for lines [first, last] of `lines`.
std::vector<std::string> shownRows(const LineForm& f, const std::vector<std::string>& lines, size_t first, size_t last,
                                   size_t columns) {
  std::vector<std::string> rows;
  for (size_t n = first; n <= last; ++n) {
    const std::string prefix = f.prefix(n);
    std::string shown = prefix + lines[n - 1] + f.suffix;
    size_t width = columns ? columns : shown.size();
    for (bool firstRow = true; !shown.empty(); firstRow = false) {
      const std::string indent = !firstRow && f.indentsWrap ? std::string(prefix.size(), ' ') : "";
      const size_t take = std::min(shown.size(), width - indent.size());
      rows.push_back(std::string(f.colour) + indent + shown.substr(0, take) + (*f.colour ? "\x1b[m" : ""));
      shown.erase(0, take);
    }
  }
  return rows;
}

std::string joined(const std::vector<std::string>& rows, const std::string& between) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) out += (i ? between : "") + rows[i];
  return out;
}

// The twelve-character pieces of the body lines that `text` shows.
std::vector<std::string> bodyPiecesIn(const std::string& text, const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (size_t l = 1; l + 1 < lines.size(); ++l)
    for (size_t i = 0; i + 12 <= lines[l].size(); ++i)
      if (text.find(lines[l].substr(i, 12)) != std::string::npos) found.push_back(lines[l].substr(i, 12));
  return found;
}

}  // namespace

// A key's lines as numbering, a diff, an indent, cat -A or vim's list show them, whole or wrapped by
// the terminal's width: the end marker (with the same prefix) closes the run of body rows before
// it, and after a marker was shown three body lines are hidden, however the rows are drawn. Base64
// after other text on its row stays, and so do runs that are not key lines.
TEST(PrivateKeyMarkers, KeyBodyRowsWithAPrefixASuffixOrWrapped) {
  std::vector<std::string> lines = {"-----BEGIN RSA PRIVATE KEY-----"};
  const std::string body = bodyLines(30, 64, "\n") + bodyLines(1, 44, "\n");
  for (size_t at = 0, nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(body.substr(at, nl - at));
  lines.push_back("-----END RSA PRIVATE KEY-----");
  const std::string key = joined(shownRows(kLineForms[10], lines, 1, lines.size(), 0), "\r\n") + "\r\n";
  for (const LineForm& f : kLineForms)
    for (size_t columns : {size_t{0}, size_t{80}, size_t{52}, size_t{50}, size_t{40}, size_t{37}}) {  // the end line fits
      SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(columns) + " columns");
      // A screen from the middle of the body to the end line, drawn line by line or by the cursor.
      for (const std::string between : {"\r\n", "\x1b[K\r\n", "\x1b[5;1H"}) {
        const std::string screen = "\x1b[H" + joined(shownRows(f, lines, 6, lines.size(), columns), between) + "\r\n:";
        const std::string seen = kv::redactPrivateKeys(screen);
        EXPECT_EQ(bodyPiecesIn(seen, lines), std::vector<std::string>{}) << seen;
        EXPECT_NE(seen.find(kMark), std::string::npos);
      }
      // The same rows without the end line, in a stream that showed the key before.
      const std::string scrolled = key + "$ x\r\n\x1b[H" + joined(shownRows(f, lines, 4, 20, columns), "\r\n") + "\r\n:";
      EXPECT_EQ(bodyPiecesIn(agentRead(scrolled), lines), std::vector<std::string>{}) << agentRead(scrolled);
      // A pager scrolled back a row at a time draws each row of a wrapped line on its own.
      std::string back = key + "$ x\r\n";
      for (const std::string& row : shownRows(f, lines, 9, 10, columns)) back += "\x1b[H\x1bM" + row + "\x1b[24;1H\r\x1b[K:\x1b[K";
      EXPECT_EQ(bodyPiecesIn(agentRead(back), lines), std::vector<std::string>{}) << agentRead(back);
    }
  // A row drawn alone that has no digit, or no capital, is hidden all the same.
  for (const std::string row : {"iDmNtKBAlQLyqXzRwvUpEsHj", "abcdefghijk7lmnop", "ABCDEFGHIJ9K"}) {
    const std::string drawn = key + "$ x\r\n\x1b[H\x1bM" + row + "\x1b[24;1H\r\x1b[K:\x1b[K";
    EXPECT_EQ(agentRead(drawn).find(row.substr(0, 12)), std::string::npos) << row;
  }
  // Base64 after varying text on its rows, or runs of other widths, stay.
  const std::string logged = key + "$ x\r\n" + joined(shownRows({"log", [](size_t n) { return "ts " + std::to_string(n) + ": "; }, "", false, ""}, lines, 4, 20, 0), "\r\n") + "\r\n$ ";
  EXPECT_EQ(agentRead(logged), kMark + "\r\n" + logged.substr(key.size()));
  const std::string numbered = key + "$ x\r\n" + joined(shownRows(kLineForms[0], {"abc", "defghij", "k", "lmnopqrstu"}, 1, 4, 0), "\r\n") + "\r\n$ ";
  EXPECT_EQ(agentRead(numbered), kMark + "\r\n" + numbered.substr(key.size()));
}

// The scans that read many bytes a step (the end of a run of base64, a return that no line feed
// follows) find the byte that stops them at every place within a step.
TEST(PrivateKeyMarkers, StopsFoundAtEveryPlaceOfAStep) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\n" + bodyLines(2, 64, "\n") + "-----END RSA PRIVATE KEY-----\n";
  const std::string lines = bodyLines(3, 64);
  ASSERT_EQ(agentRead(key + "$ x\r\n" + lines + "$ "), kMark + "\n$ x\r\n" + kMark + "\r\n$ ");
  std::vector<unsigned char> stops = {'\t'};
  for (int c = 0x21; c <= 0xFF; ++c) {
    const bool base64 = std::isalnum(c) || c == '+' || c == '/' || c == '=';
    if ((c < 0x7F && !base64 && c != '$') || c >= 0xA0) stops.push_back(static_cast<unsigned char>(c));
  }
  for (unsigned char stop : stops) {
    for (size_t k = 1; k < 64; ++k) {
      std::string broken = lines;
      broken[65 + 1 + k] = static_cast<char>(stop);  // in the middle line
      ASSERT_EQ(agentRead(key + "$ x\r\n" + broken + "$ "), kMark + "\n$ x\r\n" + kv::validUTF8Runs(broken) + "$ ")
          << "byte " << int(stop) << " at " << k;
    }
  }

  // A begin line that only its overwriting return makes whole, after a line of every length.
  const std::string rest = "\n" + bodyLines(2, 64, "\n") + "-----END RSA PRIVATE KEY-----\n";
  for (size_t p = 0; p <= 40; ++p) {
    const std::string before = std::string(p, 'y') + "\r\n";
    EXPECT_EQ(kv::redactPrivateKeys(before + "ab---BEGIN RSA PRIVATE KEY-----\r---" + rest), before + kMark + "\n") << p;
    EXPECT_NE(kv::redactPrivateKeys(before + "ab---BEGIN RSA PRIVATE KEY-----\r\n---" + rest).find("ab---BEGIN"), std::string::npos) << p;
  }
}
