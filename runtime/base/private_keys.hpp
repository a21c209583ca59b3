// Armoured private-key blocks in texts shown to an agent: where they lie and what replaces them.
// One rule serves single texts (the MCP server's result texts, remote files) and output streams held
// in a ring (session and operation reads), where a block may be cut by the ring's start or not be
// ended yet.
//
// Markers are found as a terminal shows them: between any two of a marker's characters the rule
// skips terminal sequences and the controls a terminal acts on without showing them, so colour put
// into a marker line (grep --color, a sed highlighter, less -p) does not hide it. Skipped: CSI
// (ESC [, parameters 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E), OSC (ESC ], text
// up to BEL or ESC \, ended early by any other control), ESC with intermediates and one final byte
// (the two-byte forms and the character-set designations), and every C0 control but TAB, LF and CR.
// A block's span runs from the first dash of its begin marker to the last dash of its end marker,
// sequences inside it included. A marker in a ring is found once it is whole there, so a marker
// longer than the ring (only sequences can make one so long) is not.
#pragma once

#include <cstddef>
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
struct KeyBlockEdges {
  bool headInside = false;
  size_t headEnd = std::string_view::npos;
  bool tailOpen = false;
};

// The blocks of `text` in order, none overlapping: each from a "-----BEGIN <label>PRIVATE KEY-----"
// marker (label: capital letters and blanks, possibly none) to the nearest following end marker
// of the same form (the labels need not agree), across line breaks; the edges as above.
std::vector<KeyBlock> privateKeyBlocks(std::string_view text, KeyBlockEdges edges = {});

// Where offset `at` of `text` stands among the blocks that privateKeyBlocks finds with `edges` and
// an open tail: inside one or not, and when inside, the end of that block if its end marker begun
// before `at` is in the text (npos: the next end marker will close it). Only markers that begin
// before `at` are read, each as far as it runs; `undecided`: one of them ran into the text's end, so
// more of the text is needed to tell.
struct KeyBlockCut {
  bool inside = false;
  size_t end = std::string_view::npos;
  bool undecided = false;
};
KeyBlockCut keyBlockAt(std::string_view text, size_t at, KeyBlockEdges edges = {});

// The bytes [from, to) of `text`, each block that reaches into them replaced by one
// kPrivateKeyRedacted: a range that starts or ends inside a block shows one mark for its part.
std::string redactRange(std::string_view text, size_t from, size_t to, const std::vector<KeyBlock>& blocks);

// Every complete block of a single text replaced; a begin marker without an end marker after it is
// left as it is.
std::string redactPrivateKeys(std::string_view text);
// The same for a text the caller gives up: without a marker it comes back as it was, uncopied.
std::string redactPrivateKeys(std::string&& text);
// False when the text holds neither a run of five dashes nor a skipped control, so that it holds
// no marker.
bool mayHoldPrivateKey(std::string_view text);

// Whether `phrase` stands in `text` as a terminal shows it: the skipped sequences above are passed
// over between the phrase's characters.
bool containsAsShown(std::string_view text, std::string_view phrase);

}  // namespace kv
