// JSON parse cost per MiB of the runtime's reader, for bodies of one size in four shapes: one flat
// object of many keys, many small objects, deeply nested arrays (within the nesting bound) and
// long strings. Also the decoder's cost on the flat object (a request's parameters), and, with
// --big-request, the 300,000-key request body that bench/json_parse.sh sends through the socket.
//
//   json_parse_bench --out DIR [--mib 3] [--seconds 1]
//       writes DIR/<shape>.json and prints one line a shape:
//       "shape=flat bytes=3145700 parses=40 ms_per_mib=…"
//   json_parse_bench --big-request FILE [--keys 300000]
//       writes a session.read request whose params hold that many distinct keys.
#include "base/json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Appends units until the text would pass `size` bytes less the closing text, then closes it.
std::string fill(size_t size, const std::string& open, const std::string& close,
                 const std::function<std::string(size_t)>& unit) {
  std::string s = open;
  for (size_t i = 0;; ++i) {
    std::string u = (i ? "," : "") + unit(i);
    if (s.size() + u.size() + close.size() > size) break;
    s += u;
  }
  return s + close;
}

std::string flatObject(size_t size) {
  return fill(size, "{", "}", [](size_t i) {
    char buf[64];
    if (i % 2) std::snprintf(buf, sizeof buf, "\"key_%07zu\":%zu", i, i * 7919 % 1000003);
    else std::snprintf(buf, sizeof buf, "\"key_%07zu\":\"value %zu\"", i, i);
    return std::string(buf);
  });
}

std::string smallObjects(size_t size) {
  return fill(size, "[", "]", [](size_t i) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "{\"id\":%zu,\"name\":\"host-%zu\",\"port\":22,\"enabled\":%s,\"load\":%zu.25}", i, i,
                  i % 3 ? "true" : "false", i % 100);
    return std::string(buf);
  });
}

// Arrays nested 200 deep, each level a number and the next array: [0,[1,[2,…]]].
std::string deepArrays(size_t size) {
  std::string unit;
  const int depth = 200;
  for (int d = 0; d < depth; ++d) unit += "[" + std::to_string(d) + ",";
  unit += "null";
  unit += std::string(depth, ']');
  return fill(size, "[", "]", [&](size_t) { return unit; });
}

// Strings of 64 KiB: text lines with an escaped line break, an escaped quote and one accented letter.
std::string longStrings(size_t size) {
  std::string unit = "\"";
  while (unit.size() < 64 * 1024) unit += "The quick brown fox jumps over the lazy dog, \\\"twice\\\"; caf\xC3\xA9 at 9:00.\\n";
  unit += "\"";
  return fill(size, "[", "]", [&](size_t) { return unit; });
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  return static_cast<bool>(f);
}

// Best time of one call over repeated runs for at least `seconds`, in milliseconds.
double bestMillis(double seconds, size_t& runs, const std::function<bool()>& once) {
  double best = 1e300;
  runs = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  do {
    auto t0 = Clock::now();
    if (!once()) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++runs;
  } while (Clock::now() < until || runs < 3);
  return best;
}

void report(const char* shape, size_t bytes, size_t runs, double ms) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("shape=%s bytes=%zu parses=%zu ms_per_mib=%.2f mib_per_s=%.1f\n", shape, bytes, runs, ms / mib,
              mib / (ms / 1000.0));
}

int shapes(const std::string& dir, size_t size, double seconds) {
  struct Shape { const char* name; std::string text; } all[] = {
      {"flat", flatObject(size)},
      {"small_objects", smallObjects(size)},
      {"deep_arrays", deepArrays(size)},
      {"long_strings", longStrings(size)},
  };
  for (auto& s : all) {
    if (!writeFile(dir + "/" + s.name + ".json", s.text)) {
      std::fprintf(stderr, "cannot write %s/%s.json\n", dir.c_str(), s.name);
      return 1;
    }
    size_t runs;
    // Parse and free: the value is dropped inside the timed call, as a request's is.
    double ms = bestMillis(seconds, runs, [&] { return kv::parseJSON(s.text).has_value(); });
    if (ms < 0) {
      std::fprintf(stderr, "%s: not parsed: %s\n", s.name, kv::parseJSONDetailed(s.text).error().text().c_str());
      return 1;
    }
    report(s.name, s.text.size(), runs, ms);
  }
  // The parameter decoder on the flat object: members are checked in place, two of them built.
  std::string name;
  int64_t count = 0;
  kv::Decoder d;
  d.field("key_0000000", &name).field("key_0000001", &count);
  size_t runs;
  double ms = bestMillis(seconds, runs, [&] { return !d.decode(all[0].text); });
  if (ms < 0) {
    std::fprintf(stderr, "decoder refused the flat object\n");
    return 1;
  }
  report("flat_decoder", all[0].text.size(), runs, ms);
  return 0;
}

int bigRequest(const std::string& path, size_t keys) {
  std::string body = R"({"method":"session.read","params":{"sessionId":"none")";
  body.reserve(keys * 10 + 64);
  const char* digits = "abcdefghijklmnopqrstuvwxyz012345";
  for (size_t i = 0; i < keys; ++i) {
    body += ",\"";
    for (size_t k = 0, v = i; k < 5; ++k, v /= 32) body += digits[v % 32];
    body += "\":1";
  }
  body += "}}";
  if (!writeFile(path, body)) return 1;
  std::printf("keys=%zu bytes=%zu\n", keys, body.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, big;
  double mib = 3, seconds = 1;
  size_t keys = 300000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--out") out = v;
    else if (a == "--mib") mib = std::stod(v);
    else if (a == "--seconds") seconds = std::stod(v);
    else if (a == "--big-request") big = v;
    else if (a == "--keys") keys = std::stoul(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!big.empty()) return bigRequest(big, keys);
  if (out.empty()) {
    std::fprintf(stderr, "usage: json_parse_bench --out DIR [--mib 3] [--seconds 1] | --big-request FILE [--keys N]\n");
    return 2;
  }
  return shapes(out, static_cast<size_t>(mib * 1024 * 1024), seconds);
}
