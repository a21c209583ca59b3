// The cost of keeping private keys from the agent on reads of a full 2 MiB output ring, for output
// of several kinds: the agent's read (readRingRedacted: markers found through terminal escapes, the
// ring's key note) beside the human's read of the same ring (readRing) and beside the rule the
// runtime had before (markers compared as raw bytes, a block begun in dropped bytes recognised only
// by its end), kept below as the reference. Also the cost of the key note on writes: appends into a
// full ring beside a plain ring that only copies.
//
//   key_redaction_bench [--rounds 40]
//       one line a kind of output: "kind=… human_ms=… old_ms=… new_ms=… added_ms=… over_human_ms=…
//       written_human_ms=… written_new_ms=… written_over_human_ms=…" (medians; "written": each read
//       just after a line more was written), then
//       "append kind=… chunk=… plain_ns_per_kib=… ring_ns_per_kib=…".
#include "base/buffer.hpp"
#include "base/json.hpp"
#include "base/private_keys.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kRingBytes = 2 * 1024 * 1024;

// ---- The rule before: raw markers, and a dropped begin guessed from an end with none before it.
namespace before {

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kWords = "PRIVATE KEY";
constexpr size_t kNone = std::string_view::npos;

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

std::pair<size_t, size_t> findMarker(std::string_view s, size_t from, std::string_view word) {
  std::string head = std::string(kDashes) + std::string(word);
  for (size_t at = s.find(head, from); at != kNone; at = s.find(head, at + 1)) {
    size_t end = markerEnd(s, at, word);
    if (end != kNone) return {at, end};
  }
  return {kNone, 0};
}

std::vector<kv::KeyBlock> blocks(std::string_view s, bool headDropped) {
  std::vector<kv::KeyBlock> out;
  if (s.find(kDashes) == kNone) return out;
  size_t pos = 0;
  if (headDropped) {
    auto [end, endEnd] = findMarker(s, 0, "END ");
    if (end != kNone && findMarker(s, 0, "BEGIN ").first > end) {
      out.push_back({0, endEnd});
      pos = endEnd;
    }
  }
  while (pos < s.size()) {
    auto [begin, beginEnd] = findMarker(s, pos, "BEGIN ");
    if (begin == kNone) break;
    auto [end, endEnd] = findMarker(s, beginEnd, "END ");
    if (end == kNone) {
      out.push_back({begin, s.size()});
      break;
    }
    out.push_back({begin, endEnd});
    pos = endEnd;
  }
  return out;
}

std::string read(const kv::byteRing& ring, int64_t cursor, bool open) {
  const int64_t from = std::clamp(cursor, ring.start(), ring.end());
  const std::string held = ring.copyFrom(ring.start());
  const size_t at = static_cast<size_t>(from - ring.start());
  size_t to = held.size();
  if (open) to -= kv::incompleteUTF8Tail(std::string_view(held).substr(at));
  return kv::validUTF8Runs(kv::redactRange(held, at, to, blocks(held, ring.start() > 0)));
}

}  // namespace before

// A plain ring that only copies: what an append cost without the key note.
class PlainRing {
 public:
  void append(std::string_view p) {
    for (size_t done = 0; done < p.size();) {
      const size_t n = std::min(p.size() - done, kRingBytes - at_);
      std::memcpy(data_.data() + at_, p.data() + done, n);
      at_ = (at_ + n) % kRingBytes;
      done += n;
    }
  }

 private:
  std::vector<char> data_ = std::vector<char>(kRingBytes);
  size_t at_ = 0;
};

const std::string kGrepBegin = "-----BEGIN OPENSSH \x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----\r\n";
const std::string kGrepEnd = "-----END OPENSSH \x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----\r\n";
const std::string kBodyLine = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAABlwAAAAdzc2gtcn\r\n";

// Output of one kind, at least `bytes` long, line by line.
std::string output(const std::string& kind, size_t bytes) {
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) {
    char buf[256];
    if (kind == "base64") {
      s += "QmFzZTY0IGVuY29kZWQgcmFuZG9tIGJ5dGVzIGZyb20gL2Rldi91cmFuZG9tIGFzIGEgdGVy\r\n";
    } else if (kind == "ls-color") {
      std::snprintf(buf, sizeof buf, "-rw-r--r-- 1 kvkey kvkey %6zu Dec 17 11:%02zu \x1b[01;34mfile-%zu\x1b[0m\r\n", i * 37 % 99999, i % 60, i);
      s += buf;
    } else if (kind == "table") {
      std::snprintf(buf, sizeof buf, "+----------+----------------+-------+\r\n| %8zu | row-%-10zu | %5zu |\r\n", i, i, i % 7);
      s += buf;
    } else if (kind == "coloured-keys") {  // grep --color printing key after key
      s += "\x1b]0;kvkey@host: ~\x07\x1b[01;32mkvkey@host\x1b[00m:\x1b[01;34m~\x1b[00m$ grep -A40 PRIVATE key\r\n" + kGrepBegin;
      for (int l = 0; l < 38; ++l) s += kBodyLine;
      s += kGrepEnd;
    } else if (kind == "dashes") {  // the worst case for the marker search: nothing but dashes
      s += std::string(78, '-') + "\r\n";
    } else if (kind == "scrolled-key") {  // less scrolling a key a line at a time, its end shown once
      if (i == 0) s += kGrepEnd;
      s += "\r\x1b[K\x1b[H\x1bM" + kBodyLine.substr(0, 64) + "\r\n\x1b[24;1H\r\x1b[K:\x1b[K";
    }
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeMs(const std::function<void()>& f, int rounds) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  return median(t);
}

// The medians of several reads timed in turn, one of each a round and the order turning, so that
// the machine's load and the allocator's state weigh on each alike.
std::vector<double> interleavedMs(const std::vector<std::function<void()>>& fs, int rounds) {
  std::vector<std::vector<double>> t(fs.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < fs.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(r)) % fs.size();
      const auto a = Clock::now();
      fs[i]();
      t[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
  }
  std::vector<double> out;
  for (auto& v : t) out.push_back(median(v));
  return out;
}

volatile size_t sink;

}  // namespace

int main(int argc, char** argv) {
  // Large buffers from the heap and kept there, as in a runtime that has served reads for a while
  // (glibc raises its thresholds so after the first large free): a fresh mapping for every 2 MiB
  // copy would time the page faults of this machine, not the reads.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  int rounds = 40;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

  // "open-block": a key whose begin line the ring dropped, its end not yet come (every read is one mark).
  for (const std::string kind : {"base64", "ls-color", "table", "coloured-keys", "dashes", "scrolled-key", "open-block"}) {
    kv::byteRing ring;
    if (kind == "open-block") {
      ring.append(kGrepBegin + kBodyLine, kRingBytes);
      ring.append(output("ls-color", kRingBytes), kRingBytes);
    } else {
      const std::string out = output(kind, kRingBytes + 4096);
      for (size_t at = 0; at < out.size(); at += 4096) ring.append(std::string_view(out).substr(at, 4096), kRingBytes);
    }
    const auto ms = interleavedMs({[&] { sink = kv::readRing(ring, 0, true).text.size(); },
                                   [&] { sink = before::read(ring, 0, true).size(); },
                                   [&] { sink = kv::readRingRedacted(ring, 0, true).text.size(); }},
                                  rounds);
    const double human = ms[0], old = ms[1], now = ms[2];
    // The same reads, each just after a line of more output, as a polling reader makes them: the
    // agent's read then scans what the write added and what its drop changed.
    std::string more = output(kind == "open-block" ? "ls-color" : kind, 256 * 1024);
    if (more.starts_with(kGrepEnd) && kind == "scrolled-key") more.erase(0, kGrepEnd.size());  // shown once, before
    size_t next = 0;
    const auto write = [&] {
      size_t e = more.find('\n', next);
      if (e == std::string::npos) next = 0, e = more.find('\n');
      ring.append(std::string_view(more).substr(next, e + 1 - next), kRingBytes);
      next = e + 1;
    };
    const auto after = interleavedMs({[&] { write(); sink = kv::readRing(ring, 0, true).text.size(); },
                                      [&] { write(); sink = kv::readRingRedacted(ring, 0, true).text.size(); }},
                                     rounds);
    std::printf("kind=%s held=%zu human_ms=%.3f old_ms=%.3f new_ms=%.3f added_ms=%.3f over_human_ms=%.3f "
                "written_human_ms=%.3f written_new_ms=%.3f written_over_human_ms=%.3f\n",
                kind.c_str(), ring.size(), human, old, now, now - old, now - human, after[0], after[1], after[1] - after[0]);
  }

  // Appends into a full ring: 2 MiB of each kind in chunks of the sizes an SSH channel delivers.
  for (const std::string kind : {"base64", "ls-color", "coloured-keys", "dashes"}) {
    const std::string out = output(kind, 8 * kRingBytes);
    for (size_t chunk : {64, 1024, 32768}) {
      auto feed = [&](auto& ring, auto append) {
        for (size_t at = 0; at + chunk <= out.size(); at += chunk) append(ring, std::string_view(out).substr(at, chunk));
      };
      const double plain = timeMs([&] {
        PlainRing p;
        feed(p, [](PlainRing& r, std::string_view b) { r.append(b); });
      }, std::max(3, rounds / 8));
      const double ours = timeMs([&] {
        kv::byteRing r;
        feed(r, [](kv::byteRing& x, std::string_view b) { x.append(b, kRingBytes); });
      }, std::max(3, rounds / 8));
      const double kib = static_cast<double>(out.size()) / 1024;
      std::printf("append kind=%s chunk=%zu plain_ns_per_kib=%.1f ring_ns_per_kib=%.1f\n", kind.c_str(), chunk,
                  plain * 1e6 / kib, ours * 1e6 / kib);
    }
  }
  return 0;
}
