/*
 * Finds where watched forms landed in an output ring and hides those places while an agent reads
 * it. Appended bytes are searched by noteAppend right after they enter the ring, and add keeps the
 * hits as sorted, disjoint absolute offsets, so the places outlive the watches that found them.
 * For a read, masked joins these places with a form that may still be arriving at the ring's end;
 * PrivateValueMask then saves and overwrites those bytes, mark edits the text that was read, and
 * the destructor puts the bytes back.
 */
#include "base/private_values.hpp"

#include "base/wipe.hpp"

#include <algorithm>
#include <string_view>

namespace kv {
namespace {

// A masked span is written over with U+FFFF (a noncharacter no output holds), led by one to two
// bytes 0xFF when its length is no multiple of three: the read turns those into one U+FFFD, so
// that a mark stands wherever the span's filler shows, whatever the span's length was.
constexpr std::string_view kFill = "\xEF\xBF\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The result has exactly `length` bytes, so overwriting in place shifts no offset: 7 gives one
// 0xFF and two fills, 1 + 2 * 3.
std::string filler(size_t length) {
  std::string out(length % 3, '\xFF');
  for (size_t i = 0; i < length / 3; ++i) out += kFill;
  return out;
}

// The length of the longest end of `text` that begins `form` (the whole form included).
size_t beginningAtEnd(std::string_view text, std::string_view form) {
  // The scan below reads form[q] and border[q - 1], neither of which exists for an empty form.
  if (form.empty()) return 0;
  std::vector<size_t> border(form.size(), 0);  // border[i]: longest proper border of form[0..i]
  for (size_t i = 1, k = 0; i < form.size(); ++i) {
    while (k > 0 && form[i] != form[k]) k = border[k - 1];
    if (form[i] == form[k]) ++k;
    border[i] = k;
  }
  // q is how many leading bytes of the form the text read so far ends with. Form "abab" and text
  // "xxaba" leave q at 3.
  size_t q = 0;
  for (char c : text) {
    // After a whole match, go on from its longest border: form[q] would lie past the end, and a
    // new beginning may overlap the match.
    if (q == form.size()) q = border[q - 1];
    while (q > 0 && form[q] != c) q = border[q - 1];
    if (form[q] == c) ++q;
  }
  return q;
}

}  // namespace

PrivateValues::~PrivateValues() {
  for (auto& w : watches_) wipe(w);
}

void PrivateValues::wipe(Watch& w) {
  for (auto& f : w.forms) wipeCapacity(f);
  w.forms.clear();
}

void PrivateValues::watch(const std::string& owner, const std::vector<std::string>& forms,
                          std::optional<Clock::time_point> until) {
  // Runs even when `forms` holds nothing usable, so such a call just ends the owner's watch. It
  // also keeps owners unique, which lets stopWatching return after its first hit.
  stopWatching(owner);
  Watch w{owner, {}, until};
  for (const auto& f : forms)
    if (!f.empty() && std::find(w.forms.begin(), w.forms.end(), f) == w.forms.end()) w.forms.push_back(f);
  if (!w.forms.empty()) watches_.push_back(std::move(w));
}

void PrivateValues::stopWatching(const std::string& owner) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->owner != owner) continue;
    wipe(*it);
    watches_.erase(it);
    return;
  }
}

void PrivateValues::stopAll(const byteRing& ring) {
  std::vector<const Watch*> all;
  for (const auto& w : watches_) all.push_back(&w);
  // Must come before the wipe: openTail reads the forms through pointers into watches_.
  settle(ring, openTail(ring, all));
  for (auto& w : watches_) wipe(w);
  watches_.clear();
}

bool PrivateValues::watching(const std::string& owner) const {
  return std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.owner == owner; });
}

void PrivateValues::watchSame(const std::string& owner, const PrivateValues& other) {
  for (const auto& w : other.watches_)
    if (w.owner == owner) return watch(owner, w.forms, w.until);
  // `other` has no watch for this owner, so one held here ends too.
  stopWatching(owner);
}

void PrivateValues::watchAll(const PrivateValues& other) {
  for (const auto& w : other.watches_) watch(w.owner, w.forms, w.until);
}

void PrivateValues::watchUntil(const std::string& owner, Clock::time_point until) {
  for (auto& w : watches_)
    if (w.owner == owner) w.until = until;
}

void PrivateValues::stopEnded(Clock::time_point now, const byteRing* ring) {
  std::vector<const Watch*> ended;
  for (const auto& w : watches_)
    if (w.until && *w.until <= now) ended.push_back(&w);
  if (ended.empty()) return;
  // `ended` points into watches_, so it is used before the forms are cleared and the elements
  // move.
  if (ring) settle(*ring, openTail(*ring, ended));
  // Wiped in a pass of its own, since erasing would free the strings without overwriting them. The
  // end time survives the wipe, so the erase below picks the same watches.
  for (auto& w : watches_)
    if (w.until && *w.until <= now) wipe(w);
  std::erase_if(watches_, [&](const Watch& w) { return w.until && *w.until <= now; });
}

std::optional<PrivateValues::Clock::time_point> PrivateValues::nextEnd() const {
  std::optional<Clock::time_point> out;
  for (const auto& w : watches_)
    if (w.until && (!out || *w.until < *out)) out = w.until;
  return out;
}

void PrivateValues::settle(const byteRing& ring, size_t open) {
  if (open >= kSettledBytes) add({ring.end() - static_cast<int64_t>(open), ring.end()});
}

size_t PrivateValues::longest() const {
  size_t n = 0;
  for (const auto& w : watches_)
    for (const auto& f : w.forms) n = std::max(n, f.size());
  return n;
}

size_t PrivateValues::openTail(const byteRing& ring, const std::vector<const Watch*>& watches) const {
  size_t longestForm = 0;
  for (const Watch* w : watches)
    for (const auto& f : w->forms) longestForm = std::max(longestForm, f.size());
  if (longestForm == 0) return 0;
  // A beginning is no longer than its form, so the last longestForm bytes suffice, or fewer if the
  // ring holds fewer.
  const int64_t from = std::max(ring.start(), ring.end() - static_cast<int64_t>(longestForm));
  std::string tail = ring.copyFrom(from);
  size_t open = 0;
  for (const Watch* w : watches)
    for (const auto& f : w->forms) open = std::max(open, beginningAtEnd(tail, f));
  // The copy may hold part of a value, so it is wiped before its memory is released.
  wipeCapacity(tail);
  return open;
}

void PrivateValues::noteAppend(const byteRing& ring, size_t appended) {
  // A place that is partly still held stays whole here; masked clips it.
  std::erase_if(places_, [&](const RingSpan& s) { return s.end <= ring.start(); });
  if (watches_.empty()) return;
  const int64_t fresh = std::max(ring.start(), ring.end() - static_cast<int64_t>(appended));
  // Steps back longest() - 1 bytes so that a form split between appends is found. With a longest
  // form of 10, the ring's end at 100 and 5 new bytes, fresh is 95 and from is 86, where a form
  // ending on the first new byte begins.
  const int64_t from = std::max(ring.start(), fresh - static_cast<int64_t>(longest()) + 1);
  std::string window = ring.copyFrom(from);
  for (const auto& w : watches_)
    for (const auto& f : w.forms)
      for (size_t at = window.find(f); at != std::string::npos; at = window.find(f, at + 1)) {
        const int64_t begin = from + static_cast<int64_t>(at);
        const int64_t end = begin + static_cast<int64_t>(f.size());
        // A match that ends at or before `fresh` has no new byte in it; it belonged to an earlier
        // append.
        if (end > fresh) add({begin, end});
      }
  wipeCapacity(window);
}

void PrivateValues::add(RingSpan span) {
  auto at = std::upper_bound(places_.begin(), places_.end(), span.begin,
                             [](int64_t b, const RingSpan& s) { return b < s.begin; });
  // The new span may break the disjoint order until both loops below have run: [5, 8) put between
  // [0, 5) and [8, 12) ends as the single place [0, 12).
  at = places_.insert(at, span);
  // Join it with the places it overlaps or touches, before and after.
  while (at != places_.begin() && std::prev(at)->end >= at->begin) {
    std::prev(at)->end = std::max(std::prev(at)->end, at->end);
    // erase returns the element after the removed one, so its predecessor is the joined place,
    // which the loop tests again.
    at = std::prev(places_.erase(at));
  }
  while (std::next(at) != places_.end() && at->end >= std::next(at)->begin) {
    at->end = std::max(at->end, std::next(at)->end);
    places_.erase(std::next(at));
  }
  // One call adds at most one place, so a single join restores the limit.
  if (places_.size() > kMaxPlaces) {
    places_[0].end = places_[1].end;
    places_.erase(places_.begin() + 1);
  }
}

std::vector<RingSpan> PrivateValues::masked(const byteRing& ring) const {
  std::vector<RingSpan> out;
  for (const auto& s : places_) {
    const RingSpan held{std::max(s.begin, ring.start()), std::min(s.end, ring.end())};
    if (held.begin < held.end) out.push_back(held);
  }
  if (watches_.empty()) return out;
  std::vector<const Watch*> all;
  for (const auto& w : watches_) all.push_back(&w);
  const size_t open = openTail(ring, all);
  if (open == 0) return out;
  RingSpan rest{ring.end() - static_cast<int64_t>(open), ring.end()};
  // Takes in places that overlap or touch the open tail. With overlapping spans, PrivateValueMask
  // would save filler as the second span's bytes and later write it back over the real ones.
  while (!out.empty() && out.back().end >= rest.begin) {
    rest.begin = std::min(rest.begin, out.back().begin);
    out.pop_back();
  }
  out.push_back(rest);
  return out;
}

PrivateValueMask::PrivateValueMask(byteRing& ring, const PrivateValues& values)
    : ring_(ring), spans_(values.masked(ring)) {
  saved_.reserve(spans_.size());
  for (const auto& s : spans_) {
    const auto length = static_cast<size_t>(s.end - s.begin);
    // Saved before the overwrite, at the same index as its span, which is how the destructor pairs
    // them.
    saved_.push_back(ring_.copyFrom(s.begin, length));
    ring_.overwrite(s.begin, filler(length));
  }
}

PrivateValueMask::~PrivateValueMask() {
  for (size_t i = 0; i < spans_.size(); ++i) {
    ring_.overwrite(spans_[i].begin, saved_[i]);
    wipeCapacity(saved_[i]);
  }
}

void PrivateValueMask::mark(std::string& text) const {
  if (spans_.empty() || text.find(kFill) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at = text.find(kFill); at != std::string::npos; at = text.find(kFill, pos)) {
    size_t begin = at;
    // Takes in the U+FFFD that stands for the filler's leading 0xFF bytes; the bound on `begin`
    // keeps it from reaching back into text already copied or replaced.
    if (begin >= pos + kReplacement.size() && std::string_view(text).substr(begin - kReplacement.size(), kReplacement.size()) == kReplacement)
      begin -= kReplacement.size();
    // Runs over all adjoining fills, so a 7-byte and a 70-byte span each give one mark and the
    // length stays hidden.
    size_t end = at;
    while (std::string_view(text).substr(end, kFill.size()) == kFill) end += kFill.size();
    out.append(text, pos, begin - pos);
    out += kPrivateValueRedacted;
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace kv
