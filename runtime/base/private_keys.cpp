#include "base/private_keys.hpp"

#include "base/byte_word.hpp"
#include "base/terminal_sequences.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace kv {
namespace {

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kWords = "PRIVATE KEY";
constexpr size_t kNone = std::string_view::npos;
constexpr std::string_view kRedactedMark = kPrivateKeyRedacted;
using terminal::hiddenControl;
using terminal::kEsc;
using terminal::inRange;
using Sequences = terminal::Sequences;

constexpr auto kBase64 = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
  return t;
}();

inline bool isBase64(unsigned char c) { return kBase64[c]; }

// The end of the run of base64 characters that begins at `i`, at most `to`: eight bytes a step
// while they all are, one branch for the eight.
size_t baseRunEnd(std::string_view s, size_t i, size_t to) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
#if defined(__SSE2__)
  // Sixteen a step where the machine has the instructions: bytes beyond ASCII compare as negative
  // and so fall in none of the ranges.
  const auto within = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  for (; i + 16 <= to; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i symbols = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
    const __m128i ok = _mm_or_si128(_mm_or_si128(within(v, 'A', 'Z'), within(v, 'a', 'z')), _mm_or_si128(within(v, '0', '9'), symbols));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
    if (mask != 0xFFFF) return i + static_cast<size_t>(__builtin_ctz(~mask));
  }
#endif
  for (; i + 8 <= to; i += 8)
    if (!(kBase64[p[i]] & kBase64[p[i + 1]] & kBase64[p[i + 2]] & kBase64[p[i + 3]] & kBase64[p[i + 4]] &
          kBase64[p[i + 5]] & kBase64[p[i + 6]] & kBase64[p[i + 7]]))
      break;
  while (i < to && kBase64[p[i]]) ++i;
  return i;
}

// The end of the run of dashes that begins at `i`, at most `to`: a byte at a time over the first
// few (most runs in output are short: a mode string, a table's corner), then sixteen a step where
// the machine has the instructions (a rule of dashes across the screen).
size_t dashRunEnd(std::string_view s, size_t i, size_t to) {
  const char* p = s.data();
  for (const size_t few = std::min(to, i + 8); i < few; ++i)
    if (p[i] != '-') return i;
#if defined(__SSE2__)
  const __m128i dash = _mm_set1_epi8('-');
  for (; i + 16 <= to; i += 16) {
    const auto eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), dash)));
    if (eq != 0xFFFFu) return i + static_cast<size_t>(__builtin_ctz(~eq));
  }
#endif
  while (i < to && p[i] == '-') ++i;
  return i;
}

// Whether the text holds no dash: then it holds no marker, plain or on an overwritten line.
bool dashless(std::string_view s) { return std::memchr(s.data(), '-', s.size()) == nullptr; }

struct Marker {
  size_t begin = 0, end = 0;
  bool opens = false;  // a begin marker
};

// Reads over the markers of one text. `cut` is set once a marker that was being read ran into the
// text's end.
class MarkerScan {
 public:
  explicit MarkerScan(std::string_view s, bool overlays = true) : s_(s), seq_(s), overlays_(overlays) {}

  // The first marker of the kind asked for whose first dash lies in [from, limit).
  std::optional<Marker> next(bool opens, size_t from, size_t limit) {
    for (auto m = any(from, limit); m; m = any(m->begin + 1, limit))
      if (m->opens == opens) return m;
    return std::nullopt;
  }

  // The first marker of either kind whose first dash (or, found on an overwritten line, whose
  // line) begins in [from, limit).
  std::optional<Marker> any(size_t from, size_t limit) {
    auto m = plain(from, limit);
    if (!overlays_) return m;
    if (!overlaid_) findOverlaid();
    auto it = std::lower_bound(overlaid_->begin(), overlaid_->end(), from,
                               [](const Marker& o, size_t at) { return o.begin < at; });
    if (it != overlaid_->end() && it->begin < limit && (!m || it->begin < m->begin)) return *it;
    return m;
  }

  // Whether the text from `at` on is the start of a marker that more text may complete.
  bool markerCutAt(size_t at) {
    const bool saved = cut_;
    cut_ = false;
    markerAt(at);
    const bool ranOut = cut_;
    cut_ = saved;
    return ranOut;
  }

  bool cut() const { return cut_; }

 private:
  // `word` at `i`, skipped sequences passed over before each of its characters: the offset after it,
  // or npos.
  size_t expect(size_t i, std::string_view word) {
    for (char c : word) {
      i = seq_.shown(i);
      if (i == s_.size()) return ranOut();
      if (s_[i] != c) return kNone;
      ++i;
    }
    return i;
  }

  size_t ranOut() {
    cut_ = true;
    return kNone;
  }

  // The marker whose first dash is at `at`, or none.
  std::optional<Marker> markerAt(size_t at) {
    size_t p = expect(at, kDashes);
    if (p == kNone) return std::nullopt;
    p = seq_.shown(p);
    if (p == s_.size()) {
      ranOut();
      return std::nullopt;
    }
    const bool opens = s_[p] == 'B';
    p = expect(p, opens ? "BEGIN " : "END ");
    if (p == kNone) return std::nullopt;
    // The label and the words: a run of capital letters and blanks whose last eleven are the words.
    char last[11];
    size_t count = 0;
    for (;;) {
      p = seq_.shown(p);
      if (p == s_.size()) {
        ranOut();
        return std::nullopt;
      }
      const char c = s_[p];
      if (!((c >= 'A' && c <= 'Z') || c == ' ')) break;
      last[count++ % sizeof last] = c;
      ++p;
    }
    if (count < kWords.size()) return std::nullopt;
    for (size_t k = 0; k < kWords.size(); ++k)
      if (last[(count - kWords.size() + k) % sizeof last] != kWords[k]) return std::nullopt;
    p = expect(p, kDashes);
    if (p == kNone) return std::nullopt;
    return Marker{at, p, opens};
  }

  // The first marker of either kind whose first dash lies in [from, limit), as the bytes stand. A
  // marker's first dash is one of the last five of a run of dashes, since a dash further back is
  // followed by a sixth, and it is the fifth from the run's end unless a skipped sequence (or the
  // text's end) follows the run.
  std::optional<Marker> plain(size_t from, size_t limit) {
    const size_t n = s_.size();
    for (size_t i = from; i < limit;) {
      const void* dash = std::memchr(s_.data() + i, '-', limit - i);
      if (!dash) return std::nullopt;
      const size_t a = static_cast<const char*>(dash) - s_.data();
      const size_t b = dashRunEnd(s_, a + 1, n);
      const bool openEnded = b == n || seq_.skip(b) != b;
      if (!openEnded && s_[b] != 'B' && s_[b] != 'E') {  // the word would follow the fifth dash
        i = b;
        continue;
      }
      const size_t fifth = b - std::min(b - a, kDashes.size());
      const size_t first = openEnded ? fifth : (b - a >= kDashes.size() ? fifth : b);
      const size_t last = openEnded ? b : std::min(b, first + 1);
      for (size_t c = first; c < last && c < limit; ++c)
        if (auto m = markerAt(c)) return m;
      i = b;
    }
    return std::nullopt;
  }

  // The markers of the lines that a carriage return inside them makes the terminal show otherwise
  // than their bytes read: each line with a dash and such a return is laid out column by column,
  // later characters over earlier ones, and a marker on that layout stands for the whole line.
  void findOverlaid() {
    overlaid_.emplace();
    const size_t n = s_.size();
    // Only a line with both a dash and a return that no line feed follows can be one: the next
    // of each is looked for, and a line holding only one of them is passed over.
    size_t dash = s_.find('-'), cr = bareReturn(0);
    while (dash != kNone && cr != kNone) {
      const size_t first = std::min(dash, cr);
      const size_t lineStart = first == 0 ? 0 : s_.rfind('\n', first - 1) + 1;  // npos + 1 is 0
      size_t lineEnd = s_.find('\n', first);
      if (lineEnd == kNone) lineEnd = n;
      if (std::max(dash, cr) < lineEnd) {
        const std::string_view line = s_.substr(lineStart, lineEnd - lineStart);
        const size_t lastShown = line.find_last_not_of('\r');
        const bool overwrites = lastShown != kNone && line.find('\r') < lastShown;
        if (overwrites) {
          const std::string shown = layout(line);
          MarkerScan flat(shown, false);
          if (auto m = flat.any(0, shown.size())) overlaid_->push_back({lineStart, lineEnd, m->opens});
        }
      }
      if (lineEnd == n) break;
      if (dash < lineEnd) dash = s_.find('-', lineEnd);
      if (cr < lineEnd) cr = bareReturn(lineEnd);
    }
  }

  // The first carriage return at or after `from` that no line feed follows.
  // Sixteen bytes a step where the machine has the instructions: output ends its lines with CRLF,
  // and a search from return to return costs a call a line.
  size_t bareReturn(size_t from) const {
    const size_t n = s_.size();
    const char* p = s_.data();
    size_t i = from;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    for (; i + 17 <= n; i += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      const int bare = _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(here, cr)));
      if (bare != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bare)));
    }
#endif
    for (; i < n; ++i)
      if (p[i] == '\r' && (i + 1 == n || p[i + 1] != '\n')) return i;
    return kNone;
  }

  // A line as the terminal leaves it: one byte a column (0x01 for a character beyond ASCII), a
  // return going back to the first column, a tab to the next stop, skipped sequences left out.
  static std::string layout(std::string_view line) {
    const Sequences seq(line);
    std::string cols;
    size_t col = 0;
    for (size_t i = 0; i < line.size();) {
      if (const size_t next = seq.skip(i); next != i) {
        i = next;
        continue;
      }
      const auto c = static_cast<unsigned char>(line[i]);
      if (c == '\r') {
        col = 0, ++i;
        continue;
      }
      if (c == '\t') {
        col = (col / 8 + 1) * 8, ++i;
        if (cols.size() < col) cols.resize(col, ' ');
        continue;
      }
      size_t len = 1;
      if (c >= 0x80)
        while (i + len < line.size() && (static_cast<unsigned char>(line[i + len]) & 0xC0) == 0x80) ++len;
      if (cols.size() <= col) cols.resize(col + 1, ' ');
      cols[col++] = c < 0x80 ? static_cast<char>(c) : '\x01';
      i += len;
    }
    return cols;
  }

  std::string_view s_;
  Sequences seq_;
  bool overlays_;
  std::optional<std::vector<Marker>> overlaid_;
  bool cut_ = false;
};

// A run of key-body lines: rows of base64 characters, the header lines of an encrypted PEM key,
// and the line breaks and skipped sequences between them. Rows are split by line breaks and cursor
// movements; other skipped sequences (colour) lie within a row. A row may carry, before its
// characters, the prefix that numbering, a diff or an indent puts there (leading blanks; digits
// followed by a tab, a blank or a colon; one "+", "-", ">" or "<" and a blank), and after them a
// "$" (cat -A, vim's list) and blanks; a row with any other text is no part of a run, so base64
// after other text on the same row (a command line) stays out of it. A body line that the
// terminal's width wrapped over rows counts as one line: rows of one full width and a shorter last.
struct BodyRun {
  size_t begin = 0;      // the start of its first row
  size_t end = 0;        // just past its last whole row (begin: none yet)
  size_t chars = 0;      // base64 characters, a row still open at the scan's end included
  size_t keyLines = 0;   // whole lines of 64 or 70 characters, over one row or several
  size_t keyRows = 0;    // rows of kKeyRowChars characters or more of two kinds (capitals, small letters, digits)
  bool moved = false;    // a cursor movement before or between its rows
  bool open = false;     // it runs on to the scan's end
  bool lineOpen = false;  // ... in the middle of a row that has shown base64 characters
};

bool headerLineAt(std::string_view s, size_t i) {
  if (s[i] != 'P' && s[i] != 'D') return false;
  const std::string_view rest = s.substr(i);
  return rest.starts_with("Proc-Type:") || rest.starts_with("DEK-Info:");
}

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A row of a wrapped body line drawn on its own holds fewer than 64 characters; one of this many or
// more that mixes two of capitals, small letters and digits, as encoded key bytes do, counts (a
// row of random base64 this long fails that about once in 10000).
constexpr size_t kKeyRowChars = 12;

// Which of capitals (1), small letters (2) and digits (4) [i, j) holds.
unsigned charClasses(std::string_view s, size_t i, size_t j) {
  unsigned m = 0;
  for (; i < j && m != 7; ++i) {
    const char c = s[i];
    m |= (c >= 'A' && c <= 'Z') ? 1u : (c >= 'a' && c <= 'z') ? 2u : (c >= '0' && c <= '9') ? 4u : 0u;
  }
  return m;
}

inline bool isKeyWidth(size_t n) { return n == 64 || n == 70; }

// Body lines as rows come: a row of 64 or 70 characters is one; so are rows that the terminal's
// width wrapped, all but the last as many columns wide as the first (a prefix on the first row, or
// an indent on the others, takes some of them), when their characters add up to 64 or 70.
struct KeyLineCount {
  size_t lines = 0;
  size_t sum = 0, columns = 0;  // the wrapped line being added up, and the columns of its full rows
  void row(size_t chars, size_t cols) {
    if (sum > 0) {
      if (cols <= columns) {
        sum += chars;
        const bool last = cols < columns;
        if (isKeyWidth(sum)) ++lines;
        if (last || sum >= 64) sum = 0;
        return;
      }
      sum = 0;
    }
    if (isKeyWidth(chars)) ++lines;
    else if (chars > 0 && chars < 64) sum = chars, columns = cols;
  }
};

// What the body-run scan carries from one row to the next: at the start of a row (just after a
// line break) this is all of it.
struct BodyScanState {
  BodyRun run;
  KeyLineCount count;
  bool inRun = false, moved = false;
};

// What a scan may be told as it goes: each byte of other text that ends what came before (true
// stops the scan there), and each row start after a line break, with the state there.
struct NoBodyScanHooks {
  bool other(size_t) { return false; }
  void rowStarts(size_t, const BodyScanState&) {}
};

// Each run of key-body lines in [from, to), in order; `dirty`: the bytes before `from` leave its
// row with other shown text on it; `state`: what the rows before `from` left (from a row start).
// The offset where `hooks` stopped the scan, or npos.
template <class Each, class Hooks = NoBodyScanHooks>
size_t forEachBodyRun(std::string_view s, size_t from, size_t to, bool dirty, Each each, BodyScanState state = {},
                      Hooks&& hooks = {}) {
  const Sequences seq(s);
  // Where a row stands: in its prefix (blanks, then a number and its separator, then a mark),
  // in its characters, in its suffix, or holding other text.
  enum class Row { Lead, AfterNumber, AfterMark, Body, Suffix, Other };
  BodyRun& run = state.run;
  KeyLineCount& count = state.count;
  bool& inRun = state.inRun;
  bool& moved = state.moved;
  Row row = dirty ? Row::Other : Row::Lead;
  size_t rowStart = from, rowChars = 0, rowCols = 0;
  unsigned rowClasses = 0;
  bool rowShown = false;  // rowStart is its first shown character
  bool plusMark = false;  // the row's mark is a "+", which may as well be its first base64 character
  const auto endRow = [&](size_t at) {
    if (inRun && (row == Row::Body || row == Row::Suffix)) {
      count.row(plusMark && isKeyWidth(rowChars + 1) ? rowChars + 1 : rowChars, rowCols);
      if (rowChars >= kKeyRowChars && rowClasses != 0 && (rowClasses & (rowClasses - 1)) != 0) ++run.keyRows;
      run.end = at;
    }
    row = Row::Lead;
    rowChars = rowCols = 0;
    rowClasses = 0;
    plusMark = false;
    rowShown = false;
  };
  const auto other = [&](size_t at) {
    if (inRun) {
      run.chars -= rowChars;
      run.keyLines = count.lines;
      each(run);
      inRun = false;
    }
    row = Row::Other;
    moved = false;
    return hooks.other(at);
  };
  const auto bodyStarts = [&] {
    if (!inRun) {
      inRun = true;
      run = BodyRun{.begin = rowStart, .end = rowStart, .moved = moved};
      count = KeyLineCount{};
    }
    row = Row::Body;
  };
  for (size_t i = from; i < to;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (row == Row::Body && isBase64(c)) {  // the common case first: more of a row's characters
      const size_t j = baseRunEnd(s, i + 1, to);
      rowChars += j - i;
      rowCols += j - i;
      run.chars += j - i;
      if (rowClasses != 7) rowClasses |= charClasses(s, i, j);
      i = j;
      continue;
    }
    if (c == '\r' || c == '\n') {
      endRow(i++);
      rowStart = i;
      hooks.rowStarts(i, state);
      continue;
    }
    if (const size_t h = seq.skip(i); h != i) {
      if (seq.movesCursor(i, h)) {
        endRow(i);
        moved = true;
        if (inRun) run.moved = true;
        rowStart = std::min(h, to);
      }
      i = std::min(h, to);
      continue;
    }
    if (row == Row::Other) {
      ++i;
      continue;
    }
    if (row == Row::Lead && !rowShown) rowStart = i, rowShown = true;
    if (c == '\t') rowCols = (rowCols / 8 + 1) * 8;
    else if ((c & 0xC0) != 0x80 && !isBase64(c)) ++rowCols;  // base64 runs are counted below
    if (row == Row::Lead || row == Row::AfterNumber || row == Row::AfterMark) {
      if (c == ' ' || (c == '\t' && row != Row::AfterMark)) {
        ++i;
        continue;
      }
      if (row == Row::Lead && isDigit(c)) {  // a line number when a separator follows it
        size_t j = i;
        while (j < to && isDigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j < to && (s[j] == '\t' || s[j] == ' ' || s[j] == ':')) {
          rowCols += j - i;
          rowCols = s[j] == '\t' ? (rowCols / 8 + 1) * 8 : rowCols + 1;
          row = Row::AfterNumber;
          i = j + 1;
          continue;
        }
      }
      if (row != Row::AfterMark && (c == '+' || c == '-' || c == '>' || c == '<')) {
        row = Row::AfterMark;
        plusMark = c == '+';
        rowCols += plusMark;  // the other marks are counted above
        ++i;
        continue;
      }
      if (!isBase64(c)) {
        if (other(i)) return i;
        ++i;
        continue;
      }
      bodyStarts();
      if (headerLineAt(s, i)) {
        const size_t e = std::min(to, s.find_first_of("\r\n", i));
        run.end = i = e;
        row = Row::Suffix;
        rowChars = 0;
        continue;
      }
    }
    if (row == Row::Body && isBase64(c)) continue;  // read at the loop's top
    if ((row == Row::Body && c == '$') || c == ' ') {
      row = Row::Suffix;
      ++i;
      continue;
    }
    if (other(i)) return i;
    ++i;
  }
  if (!inRun) return kNone;
  run.open = true;
  run.lineOpen = row == Row::Body || (row == Row::Suffix && rowChars > 0);
  run.keyLines = count.lines;
  each(run);
  return kNone;
}

// The start of the block that a lone end marker at `endAt` closes: the first line of the run of
// key-body lines just before it, searched from `from`; npos when no such run ends there.
size_t loneEndBlockStart(std::string_view s, size_t from, size_t endAt) {
  size_t start = kNone;
  forEachBodyRun(s, from, endAt, false, [&](const BodyRun& r) {
    if (r.open && !r.lineOpen && r.end > r.begin) start = r.begin;
  });
  return start;
}

// The body-run scan of the last gap of a ring's held bytes, kept between the agent's reads: since
// the bytes at an offset never change while held, a read scans from where the last one left its
// rows, and when the ring's start has moved on, only from the new start until its scan meets the
// kept one (both read other text at the same byte, after which they go alike). Offsets absolute.

bool isBodyBlock(const BodyRun& r) { return r.keyLines >= 3 || (r.moved && (r.keyLines >= 1 || r.keyRows >= 1)); }

// One byte of other text kept as a meeting point every so many bytes at least.
constexpr size_t kMeetingGap = 256;

}  // namespace

struct KeyScanCache {
  size_t from = 0;            // where the kept scan began (as at a text's start)
  size_t rowAt = 0;           // the start of the last row it reached (just after a line break)
  BodyScanState row;          // its state there
  std::vector<size_t> meets;  // bytes of other text it read before rowAt, ascending
  std::vector<KeyBlock> runs;  // the blocks it found ended before rowAt
};

void KeyScanCacheDeleter::operator()(KeyScanCache* c) const { delete c; }

namespace {

// Records a scan of a ring's last gap for the next read, and looks for the kept scan to meet.
struct BodyScanLog {
  size_t base = 0;                      // the absolute offset of the text's start
  const KeyScanCache* seek = nullptr;   // the kept scan to meet, if any
  std::vector<size_t> meets;
  std::vector<KeyBlock> runs;
  size_t rowAt = 0, meetsAt = 0, runsAt = 0;  // the last row start and the records before it
  BodyScanState row;
  size_t met = kNone;

  bool other(size_t at) {
    const size_t abs = base + at;
    if (seek && abs < seek->rowAt && std::binary_search(seek->meets.begin(), seek->meets.end(), abs)) {
      met = abs;
      meets.push_back(abs);
      return true;
    }
    if (meets.empty() || abs >= meets.back() + kMeetingGap) meets.push_back(abs);
    return false;
  }
  void rowStarts(size_t at, const BodyScanState& st) {
    rowAt = base + at;
    row = st;
    row.run.begin += base, row.run.end += base;
    meetsAt = meets.size(), runsAt = runs.size();
  }
  BodyScanState rowState() const {
    BodyScanState st = row;
    st.run.begin -= base, st.run.end -= base;
    return st;
  }
};

// The body-run blocks of the last gap [pos, s.size()) of a ring's held bytes that begin at absolute
// offset `base`, added to `out`: the same as a scan of the gap alone, using and renewing `cache`.
void lastGapBlocks(std::string_view s, size_t pos, bool tailOpen, size_t base, KeyScanCachePtr& cache,
                   std::vector<KeyBlock>& out) {
  const size_t from = base + pos, end = base + s.size();
  BodyScanLog log;
  log.base = base;
  std::optional<BodyRun> open;
  const auto each = [&](const BodyRun& r) {
    if (!isBodyBlock(r)) return;
    if (r.open) open = r;
    else log.runs.push_back({base + r.begin, base + r.end});
  };
  size_t at = pos;
  BodyScanState state;
  KeyScanCache* kept = cache.get();
  if (kept && kept->from == from && kept->rowAt <= end) {
    log.meets = std::move(kept->meets), log.runs = std::move(kept->runs);
    log.rowAt = kept->rowAt, log.row = kept->row;
    log.meetsAt = log.meets.size(), log.runsAt = log.runs.size();
    at = kept->rowAt - base;
    state = log.rowState();
  } else {
    if (kept && kept->from < from && from < kept->rowAt && kept->rowAt <= end) log.seek = kept;
    log.rowAt = from, log.meetsAt = 0, log.runsAt = 0;
  }
  for (;;) {
    const size_t stop = forEachBodyRun(s, at, s.size(), false, each, state, log);
    if (stop == kNone) break;
    // Met the kept scan at `stop`: what it found after there holds, and it goes on from its last row.
    const size_t met = log.met;
    const auto meetsAfter = std::upper_bound(kept->meets.begin(), kept->meets.end(), met);
    log.meets.insert(log.meets.end(), meetsAfter, kept->meets.end());
    // A run the kept scan ended after there began after there too: other text there ended the one before.
    const auto runsAfter = std::upper_bound(kept->runs.begin(), kept->runs.end(), met,
                                            [](size_t m, const KeyBlock& r) { return m < r.begin; });
    log.runs.insert(log.runs.end(), runsAfter, kept->runs.end());
    log.rowAt = kept->rowAt, log.row = kept->row;
    log.meetsAt = log.meets.size(), log.runsAt = log.runs.size();
    log.seek = nullptr;
    at = kept->rowAt - base;
    state = log.rowState();
  }
  for (const KeyBlock& r : log.runs) out.push_back({r.begin - base, r.end - base});
  if (open) out.push_back({open->begin, tailOpen ? s.size() : open->end});
  auto next = cache ? std::move(cache) : KeyScanCachePtr(new KeyScanCache);
  log.meets.resize(log.meetsAt);
  log.runs.resize(log.runsAt);
  next->from = from;
  next->rowAt = log.rowAt;
  next->row = log.row;
  next->meets = std::move(log.meets);
  next->runs = std::move(log.runs);
  cache = std::move(next);
}

// The runs after a marker that are blocks: three key lines or more, or, drawn by cursor movement,
// one key line or one row of a wrapped one (kKeyRowChars). Added to `blocks` over the gaps between
// them from `from` on, in order.
// With `cache`, the last gap's scan is kept for the next read of the same ring (`base`: the
// absolute offset of the text's start).
void addBodyRunBlocks(std::string_view s, size_t from, bool tailOpen, std::vector<KeyBlock>& blocks,
                      KeyScanCachePtr* cache = nullptr, size_t base = 0) {
  std::vector<KeyBlock> out;
  size_t pos = from;
  const auto gap = [&](size_t to) {
    if (pos >= to) return;
    forEachBodyRun(s, pos, to, false, [&](const BodyRun& r) {
      if (isBodyBlock(r)) out.push_back({r.begin, r.open && tailOpen && to == s.size() ? to : r.end});
    });
  };
  for (const KeyBlock& b : blocks) {
    gap(b.begin);
    pos = std::max(pos, b.end);
  }
  if (cache && pos < s.size()) lastGapBlocks(s, pos, tailOpen, base, *cache, out);
  else gap(s.size());
  if (out.empty()) return;
  const size_t before = blocks.size();
  blocks.insert(blocks.end(), out.begin(), out.end());
  // Both parts are in order already.
  std::inplace_merge(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(before), blocks.end(),
                     [](const KeyBlock& a, const KeyBlock& b) { return a.begin < b.begin; });
}

// Whether the text holds a byte that may begin a skipped sequence, or a carriage return.
// (A return just before a line feed ends its line and overwrites nothing.)
bool mayHide(std::string_view s) {
  const auto hides = [&](size_t k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c == '\r') return k + 1 == s.size() || s[k + 1] != '\n';
    return hiddenControl(c) || c >= 0x80;
  };
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (!byte_word::below(w, 0x20) && !byte_word::high(w)) continue;
    for (size_t k = i; k < i + 8; ++k)
      if (hides(k)) return true;
  }
  for (; i < s.size(); ++i)
    if (hides(i)) return true;
  return false;
}

}  // namespace

bool mayHoldPrivateKey(std::string_view text) { return text.find(kDashes) != kNone || mayHide(text); }

std::vector<KeyBlock> privateKeyBlocks(std::string_view s, KeyBlockEdges edges) {
  return privateKeyBlocks(s, edges, nullptr, 0);
}

std::vector<KeyBlock> privateKeyBlocks(std::string_view s, KeyBlockEdges edges, KeyScanCachePtr* cache, size_t base) {
  std::vector<KeyBlock> blocks;
  if (!edges.headInside && !edges.keySeen && dashless(s)) return blocks;
  MarkerScan scan(s);
  size_t pos = 0;
  size_t firstMarker = edges.keySeen || edges.headInside ? 0 : kNone;
  if (edges.headInside) {
    if (edges.headEnd != kNone) {
      pos = std::min(edges.headEnd, s.size());
    } else {
      auto end = scan.next(false, 0, s.size());
      pos = end ? end->end : s.size();
    }
    blocks.push_back({0, pos});
  }
  while (pos < s.size()) {
    auto m = scan.any(pos, s.size());
    if (!m) break;
    firstMarker = std::min(firstMarker, m->begin);
    if (!m->opens) {
      if (const size_t start = loneEndBlockStart(s, pos, m->begin); start != kNone) blocks.push_back({start, m->end});
      pos = m->end;
      continue;
    }
    auto end = scan.next(false, m->end, s.size());
    if (!end) {
      if (edges.tailOpen) blocks.push_back({m->begin, s.size()});
      break;  // no later begin marker has an end either
    }
    blocks.push_back({m->begin, end->end});
    pos = end->end;
  }
  if (edges.bodyRuns && firstMarker != kNone) addBodyRunBlocks(s, firstMarker, edges.tailOpen, blocks, cache, base);
  return blocks;
}

KeyBlockCut keyBlockAt(std::string_view s, size_t at, KeyBlockEdges edges) {
  if (dashless(s)) {  // no marker: only the head's block can hold `at`
    if (!edges.headInside) return {};
    const bool inHead = edges.headEnd == kNone || std::min(at, s.size()) < edges.headEnd;
    return {inHead, inHead ? edges.headEnd : kNone, false, true};
  }
  MarkerScan scan(s);
  at = std::min(at, s.size());
  bool seen = edges.headInside;
  const auto inside = [&](size_t end) { return KeyBlockCut{true, end, scan.cut(), true}; };
  size_t pos = 0;
  if (edges.headInside) {
    if (edges.headEnd != kNone) {
      if (at < edges.headEnd) return inside(edges.headEnd);
      pos = edges.headEnd;
    } else {
      auto end = scan.next(false, 0, at);
      if (!end) return inside(kNone);
      if (end->end > at) return inside(end->end);
      pos = end->end;
    }
  }
  for (;;) {
    auto m = scan.any(pos, at);
    if (!m) return {false, kNone, scan.cut(), seen};
    seen = true;
    if (!m->opens) {
      if (m->end > at)
        return loneEndBlockStart(s, pos, m->begin) != kNone ? inside(m->end) : KeyBlockCut{false, kNone, scan.cut(), true};
      pos = m->end;
      continue;
    }
    auto end = scan.next(false, m->end, at);
    if (!end) return inside(kNone);
    if (end->end > at) return inside(end->end);
    pos = end->end;
  }
}

// How far back from a stream's end a run of body lines is looked for: longer than the body of any
// key in use (an RSA key of 16384 bits has some 13 KiB). A longer run is held from there.
constexpr size_t kTailRunBytes = 16 * 1024;

size_t undecidedTail(std::string_view s, const std::vector<KeyBlock>& blocks) {
  const size_t n = s.size();
  const size_t floor = blocks.empty() ? 0 : blocks.back().end;
  if (floor >= n) return n;
  // A marker still being written ends the run that comes before it.
  size_t end = n;
  const size_t lastBreak = s.find_last_of("\r\n");
  const size_t lineStart = lastBreak == kNone ? 0 : lastBreak + 1;
  if (const size_t dash = s.find('-', std::max(lineStart, floor)); dash != kNone && n - dash < 512) {
    MarkerScan scan(s, false);
    if (scan.markerCutAt(dash)) end = dash;
  }
  // Back over the bytes a run and its sequences are made of, then forward to find where it begins.
  const auto runByte = [](unsigned char c) {
    return isBase64(c) || c == '\r' || c == '\n' || c == kEsc || c == '[' || c == ';' || c == '?' || c == ' ' ||
           c == '\t' || c == ':' || c == '-' || c == '>' || c == '<' || c == '$';
  };
  size_t from = end;
  const size_t bound = std::max(floor, end > kTailRunBytes ? end - kTailRunBytes : 0);
  while (from > bound && runByte(static_cast<unsigned char>(s[from - 1]))) --from;
  size_t held = n;
  forEachBodyRun(s, from, end, from > bound, [&](const BodyRun& r) {
    if (r.open && r.chars >= 12) held = r.begin;
  });
  return held;
}

std::string redactRange(std::string_view s, size_t from, size_t to, const std::vector<KeyBlock>& blocks) {
  std::string out;
  if (from >= to) return out;
  out.reserve(to - from);
  size_t pos = from;
  for (const KeyBlock& b : blocks) {
    if (b.end <= pos) continue;
    if (b.begin >= to) break;
    if (b.begin > pos) out.append(s.substr(pos, b.begin - pos));
    out.append(kRedactedMark);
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

bool containsAsShown(std::string_view s, std::string_view phrase) {
  if (phrase.empty() || !mayHide(s)) return s.find(phrase) != kNone;
  const Sequences seq(s);
  for (size_t i = s.find(phrase[0]); i != kNone; i = s.find(phrase[0], i + 1)) {
    size_t p = i + 1;
    size_t k = 1;
    for (; k < phrase.size(); ++k, ++p) {
      p = seq.shown(p);
      if (p == s.size() || s[p] != phrase[k]) break;
    }
    if (k == phrase.size()) return true;
  }
  return false;
}

}  // namespace kv
