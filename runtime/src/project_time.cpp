/*
 * Turns nanosecond instants into UTC text and reads such text back, keeping no state between
 * calls. Reading goes from left to right: date and time at fixed positions, then an optional
 * fraction, then the zone, after which nothing may follow. An offset is taken out of the result,
 * so a time read with one is formatted again in UTC with Z. Saves stamp projects with the current
 * time in this form and the start-up refuses a stamp that does not parse, so both directions must
 * keep agreeing.
 */
#include "src/project_time.hpp"

#include <cstdio>

namespace kv {
namespace {

// Reads exactly n digits and fails instead of reading past the end. On failure `out` may hold part
// of the number, so callers use it only after true.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error timeError(std::string_view text, const char* why) {
  return Error::plain("parsing time \"" + std::string(text) + "\": " + why);
}

}  // namespace

std::string formatNanoTimestamp(NanoTime t) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the time of day is never negative: one nanosecond
  // before the epoch gives 1969-12-31 and 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  // 50 ms is 50000000 ns, written as ".050000000" and cut to ".05". The part is not zero here, so
  // the cutting stops at a digit before it reaches the point.
  if (long long ns = tod.subseconds().count()) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", ns);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string nowNano() {
  return formatNanoTimestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Result<NanoTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // Each length test stands before the index it protects, so a short text ends in the error and
  // not in a read past its end.
  if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, mo) || s.size() < 8 || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return timeError(s, "expected a date YYYY-MM-DD");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s.size() < 14 || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, sec))
    return timeError(s, "expected a time Thh:mm:ss");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return timeError(s, "day out of range");
  // A leap second written as 60 is refused as well.
  if (h > 23 || mi > 59 || sec > 59) return timeError(s, "time out of range");
  size_t i = 19;
  long long ns = 0;
  if (i < s.size() && s[i] == '.') {
    size_t k = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == k || i - k > 9) return timeError(s, "expected one to nine digits of a fraction");
    // Missing digits count as zeros up to nine places: ".5" becomes 500000000 ns.
    for (size_t j = k; j < k + 9; ++j) ns = ns * 10 + (j < i ? s[j] - '0' : 0);
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || s.size() < i + 4 || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return timeError(s, "expected a zone offset ±hh:mm");
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return timeError(s, "expected a zone Z or ±hh:mm");
  }
  if (i != s.size()) return timeError(s, "extra text after the time");
  NanoTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{ns};
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00+02:00 has offset 120 and
  // gives 10:00 UTC.
  return t - minutes{offset};
}

}  // namespace kv
