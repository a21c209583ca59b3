// Armoured private-key blocks in texts shown to an agent: where they lie and what replaces them.
// One rule serves single texts (the MCP server's result texts, remote files) and output streams held
// in a ring (session and operation reads), where a block may be cut by the ring's start or not be
// ended yet.
//
// Markers are found as a terminal shows them: between any two of a marker's characters the rule
// skips terminal sequences and the characters a terminal acts on without showing them, so colour
// put into a marker line (grep --color, a sed highlighter, less -p) does not hide it. Skipped: CSI
// (ESC [ or the C1 byte 0x9B, parameters 0x30-0x3F, intermediates 0x20-0x2F, one final byte
// 0x40-0x7E), OSC (ESC ] or 0x9D, text up to BEL or ST, ended early by any other control), the
// strings DCS, SOS, PM and APC (ESC P, ESC X, ESC ^, ESC _ or their C1 bytes, text up to ST, ended
// early by ESC, CAN or SUB), ESC with intermediates and one final byte (the two-byte forms and the
// character-set designations), every C0 control but TAB, LF and CR, the other C1 controls, and the
// zero-width characters U+200B-U+200D, U+2060 and U+FEFF. A C1 control counts as a raw byte
// 0x80-0x9F and as U+0080-U+009F in UTF-8 (C2 80-C2 9F); ST is ESC \, 0x9C or C2 9C. A line with
// a carriage return that is not its end is also read as the terminal leaves it, later characters
// over earlier ones from its first column on; a marker found so covers the whole line.
// A block's span runs from the first dash of its begin marker to the last dash of its end marker,
// sequences inside it included. A marker in a ring is found once it is whole there, so a marker
// longer than the ring (only sequences can make one so long) is not.
//
// Full-screen programs (tmux, screen, less, vim, watch) draw only the lines that fit, so a key's
// begin line may never be shown. Two rules cover that. An end marker with no open block closes a
// block from the first whole row of the unbroken run of key-body rows just before it (base64
// characters, the "Proc-Type:" and "DEK-Info:" header lines, and line breaks, cursor movements and
// other skipped sequences between them), when only such a row's prefix comes before the end marker
// on its row. And in a stream that has shown a marker (KeyBlockEdges::bodyRuns), a run after it
// that holds three or more lines of 64 or 70 base64 characters (the widths of PEM and OpenSSH
// armour), or one such line drawn by cursor movement (a program scrolling a line at a time), is a
// block too. A body row may carry what numbering, a diff or an indent puts before a line (leading
// blanks; digits and a tab, blank or colon; one "+", "-", ">" or "<" and a blank) and a "$" and
// blanks after it (cat -A, vim's list); a line the terminal's width wrapped over rows counts as one
// line. Base64 after any other text on its row is no part of a run.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr const char* kPrivateKeyRedacted = "[PRIVATE KEY REDACTED]";

// A span [begin, end) of a text that holds a private-key block or the part of one the text has.
struct KeyBlock {
  size_t begin = 0;
  size_t end = 0;
};

// How the text stands in a longer stream. `headInside`: the bytes before it end inside a block, so
// the text's start is in that block, up to `headEnd` when its end is known (npos: up to the first end
// marker, or the text's end). `tailOpen`: more may follow, so a begin marker with no end marker after
// it opens a block that runs to the text's end.
// `bodyRuns`: the text is a stream's output, whose key-body runs after a marker are blocks; `keySeen`:
// a marker was shown before the text, so that holds from its start.
struct KeyBlockEdges {
  bool headInside = false;
  size_t headEnd = std::string_view::npos;
  bool tailOpen = false;
  bool bodyRuns = false;
  bool keySeen = false;
};

// The blocks of `text` in order, none overlapping: each from a "-----BEGIN <label>PRIVATE KEY-----"
// marker (label: capital letters and blanks, possibly none) to the nearest following end marker
// of the same form (the labels need not agree), across line breaks; the key-body runs above; the
// edges as above.
std::vector<KeyBlock> privateKeyBlocks(std::string_view text, KeyBlockEdges edges = {});

// The scan for key-body runs that the agent's reads of one output ring keep between them, so that
// a read scans only the rows that output added since (and, when the ring's start has moved on, the
// few rows after the new start). Held by the ring; wiped with the ring's bytes when they change in
// place. It holds offsets, not text.
struct KeyScanCache;
struct KeyScanCacheDeleter {
  void operator()(KeyScanCache* c) const;
};
using KeyScanCachePtr = std::unique_ptr<KeyScanCache, KeyScanCacheDeleter>;

// privateKeyBlocks of a stream's held bytes that begin at absolute offset `base`, the scan of the
// bytes after the last marker block kept in `cache` (null: none kept). What it finds is the same.
std::vector<KeyBlock> privateKeyBlocks(std::string_view text, KeyBlockEdges edges, KeyScanCachePtr* cache, size_t base);

// Where offset `at` of `text` stands among the blocks that privateKeyBlocks finds with `edges` and
// an open tail: inside one or not, and when inside, the end of that block if its end marker begun
// before `at` is in the text (npos: the next end marker will close it). Only markers that begin
// before `at` are read, each as far as it runs; `undecided`: one of them ran into the text's end, so
// more of the text is needed to tell.
// `seen`: a marker begins before `at`.
struct KeyBlockCut {
  bool inside = false;
  size_t end = std::string_view::npos;
  bool undecided = false;
  bool seen = false;
};
KeyBlockCut keyBlockAt(std::string_view text, size_t at, KeyBlockEdges edges = {});

// The bytes [from, to) of `text`, each block that reaches into them replaced by one
// kPrivateKeyRedacted: a range that starts or ends inside a block shows one mark for its part.
std::string redactRange(std::string_view text, size_t from, size_t to, const std::vector<KeyBlock>& blocks);

// Where the end of a stream's text that is still growing stops being decided: the start of a run
// of key-body lines (or of a marker not yet whole after one) that reaches the end and holds twelve
// base64 characters or more, which more output may still make a block; the text's size when there
// is none or when the last of `blocks` reaches the end. A reader who must not see a key is given
// the text only up to there.
size_t undecidedTail(std::string_view text, const std::vector<KeyBlock>& blocks);

// Every complete block of a single text replaced; a begin marker without an end marker after it is
// left as it is.
std::string redactPrivateKeys(std::string_view text);
// The same for a text the caller gives up: without a marker it comes back as it was, uncopied.
std::string redactPrivateKeys(std::string&& text);
// False when the text holds neither a run of five dashes nor a byte that may begin a skipped
// sequence or a carriage return, so that it holds no marker.
bool mayHoldPrivateKey(std::string_view text);

// Whether `phrase` stands in `text` as a terminal shows it: the skipped sequences above are passed
// over between the phrase's characters.
bool containsAsShown(std::string_view text, std::string_view phrase);

}  // namespace kv
