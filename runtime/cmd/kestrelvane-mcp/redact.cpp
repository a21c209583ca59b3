#include "cmd/kestrelvane-mcp/redact.hpp"

namespace kv::mcp {
namespace {

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kWords = "PRIVATE KEY";

// At `at` stands "-----<word> <label>PRIVATE KEY-----": the end of the marker, or npos. The label
// is a run of capital letters and blanks, which the words themselves end.
size_t markerEnd(std::string_view s, size_t at, std::string_view word) {
  size_t p = at + kDashes.size();
  if (s.substr(p, word.size()) != word) return std::string_view::npos;
  p += word.size();
  size_t run = p;
  while (run < s.size() && ((s[run] >= 'A' && s[run] <= 'Z') || s[run] == ' ')) ++run;
  if (run - p < kWords.size() || s.substr(run - kWords.size(), kWords.size()) != kWords) return std::string_view::npos;
  if (s.substr(run, kDashes.size()) != kDashes) return std::string_view::npos;
  return run + kDashes.size();
}

// The first marker of this kind at or after `from`: {start, end}, or start npos.
std::pair<size_t, size_t> findMarker(std::string_view s, size_t from, std::string_view word) {
  std::string head = std::string(kDashes) + std::string(word);
  for (size_t at = s.find(head, from); at != std::string_view::npos; at = s.find(head, at + 1)) {
    size_t end = markerEnd(s, at, word);
    if (end != std::string_view::npos) return {at, end};
  }
  return {std::string_view::npos, 0};
}

}  // namespace

bool mayHoldPrivateKey(std::string_view text) { return text.find(kDashes) != std::string_view::npos; }

std::string redactPrivateKeys(std::string_view s) {
  if (!mayHoldPrivateKey(s)) return std::string(s);  // the common case: no marker
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    auto [begin, beginEnd] = findMarker(s, pos, "BEGIN ");
    if (begin == std::string_view::npos) break;
    auto [end, endEnd] = findMarker(s, beginEnd, "END ");
    if (end == std::string_view::npos) break;  // no later begin marker has an end either
    out.append(s.substr(pos, begin - pos));
    out += kPrivateKeyRedacted;
    pos = endEnd;
  }
  out.append(s.substr(pos));
  return out;
}

std::string redactPrivateKeys(std::string&& text) {
  if (!mayHoldPrivateKey(text)) return std::move(text);
  return redactPrivateKeys(std::string_view(text));
}

}  // namespace kv::mcp
