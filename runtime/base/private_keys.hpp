// Armoured private-key blocks in texts shown to an agent: where they lie and what replaces them.
// One rule serves single texts (the MCP server's result texts) and output streams held in a ring
// (session and operation reads), where a block may be cut by the ring's start or not be ended yet.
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

// How the text stands in a longer stream. `headDropped`: bytes before it were dropped, so an end
// marker with no begin marker before it closes a block that began in them, and the block runs from
// the text's start. `tailOpen`: more may follow, so a begin marker with no end marker after it
// opens a block that runs to the text's end.
struct KeyBlockEdges {
  bool headDropped = false;
  bool tailOpen = false;
};

// The blocks of `text` in order, none overlapping: each from a "-----BEGIN <label>PRIVATE KEY-----"
// marker (label: capital letters and blanks, possibly none) to the nearest following end marker
// of the same form (the labels need not agree), across line breaks; the edges as above.
std::vector<KeyBlock> privateKeyBlocks(std::string_view text, KeyBlockEdges edges = {});
// The bytes [from, to) of `text`, each block that reaches into them replaced by one
// kPrivateKeyRedacted: a range that starts or ends inside a block shows one mark for its part.
std::string redactRange(std::string_view text, size_t from, size_t to, const std::vector<KeyBlock>& blocks);

// Every complete block of a single text replaced; a begin marker without an end marker after it is
// left as it is.
std::string redactPrivateKeys(std::string_view text);
// The same for a text the caller gives up: without a marker it comes back as it was, uncopied.
std::string redactPrivateKeys(std::string&& text);
// False when the text holds no marker's dashes at all, so that it holds no block.
bool mayHoldPrivateKey(std::string_view text);

}  // namespace kv
