#include "base/private_keys.hpp"

#include <utility>

namespace kv {
namespace {

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kWords = "PRIVATE KEY";
constexpr size_t kNone = std::string_view::npos;

// At `at` stands "-----<word> <label>PRIVATE KEY-----": the end of the marker, or npos. The label
// is a run of capital letters and blanks, which the words themselves end.
size_t markerEnd(std::string_view s, size_t at, std::string_view word) {
  size_t p = at + kDashes.size();
  if (s.substr(p, word.size()) != word) return kNone;
  p += word.size();
  size_t run = p;
  while (run < s.size() && ((s[run] >= 'A' && s[run] <= 'Z') || s[run] == ' ')) ++run;
  if (run - p < kWords.size() || s.substr(run - kWords.size(), kWords.size()) != kWords) return kNone;
  if (s.substr(run, kDashes.size()) != kDashes) return kNone;
  return run + kDashes.size();
}

// The first marker of this kind at or after `from`: {start, end}, or start npos.
std::pair<size_t, size_t> findMarker(std::string_view s, size_t from, std::string_view word) {
  std::string head = std::string(kDashes) + std::string(word);
  for (size_t at = s.find(head, from); at != kNone; at = s.find(head, at + 1)) {
    size_t end = markerEnd(s, at, word);
    if (end != kNone) return {at, end};
  }
  return {kNone, 0};
}

}  // namespace

bool mayHoldPrivateKey(std::string_view text) { return text.find(kDashes) != kNone; }

std::vector<KeyBlock> privateKeyBlocks(std::string_view s, KeyBlockEdges edges) {
  std::vector<KeyBlock> blocks;
  if (!mayHoldPrivateKey(s)) return blocks;  // the common case: no marker
  size_t pos = 0;
  if (edges.headDropped) {
    // An end marker before any begin marker closes a block whose begin marker was dropped.
    auto [end, endEnd] = findMarker(s, 0, "END ");
    if (end != kNone && findMarker(s, 0, "BEGIN ").first > end) {
      blocks.push_back({0, endEnd});
      pos = endEnd;
    }
  }
  while (pos < s.size()) {
    auto [begin, beginEnd] = findMarker(s, pos, "BEGIN ");
    if (begin == kNone) break;
    auto [end, endEnd] = findMarker(s, beginEnd, "END ");
    if (end == kNone) {
      if (edges.tailOpen) blocks.push_back({begin, s.size()});
      break;  // no later begin marker has an end either
    }
    blocks.push_back({begin, endEnd});
    pos = endEnd;
  }
  return blocks;
}

std::string redactRange(std::string_view s, size_t from, size_t to, const std::vector<KeyBlock>& blocks) {
  std::string out;
  if (from >= to) return out;
  size_t pos = from;
  for (const KeyBlock& b : blocks) {
    if (b.end <= pos) continue;
    if (b.begin >= to) break;
    if (b.begin > pos) out.append(s.substr(pos, b.begin - pos));
    out += kPrivateKeyRedacted;
    pos = b.end;
  }
  if (pos < to) out.append(s.substr(pos, to - pos));
  return out;
}

std::string redactPrivateKeys(std::string_view s) {
  return redactRange(s, 0, s.size(), privateKeyBlocks(s));
}

std::string redactPrivateKeys(std::string&& text) {
  if (!mayHoldPrivateKey(text)) return std::move(text);
  return redactPrivateKeys(std::string_view(text));
}

}  // namespace kv
