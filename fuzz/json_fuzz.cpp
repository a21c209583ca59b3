// A JSON text as a request body: the input is the text. Checks the nesting bound, that the first
// value of a text and the whole text agree, that what parses encodes and parses back to the same
// value, and the parameter decoder on the same text.
#include "base/json.hpp"
#include "fuzz_target.hpp"

#include <map>
#include <optional>
#include <string>

namespace {

int depth(const kv::Json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, depth(e));
  return deepest + 1;
}

void decodeParams(std::string_view raw) {
  std::string name;
  int64_t offset = 0;
  int cols = 0;
  bool force = false;
  std::optional<bool> follow;
  std::map<std::string, std::string> env;
  std::optional<kv::Json> extra;
  (void)kv::Decoder()
      .field("name", &name)
      .field("offset", &offset)
      .field("cols", &cols)
      .field("force", &force)
      .field("follow", &follow)
      .field("env", &env)
      .field("extra", &extra)
      .decode(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kvfuzz::text(data, size);
  auto whole = kv::parseJSON(text);
  auto first = kv::parseFirstJSON(text);
  auto detailed = kv::parseJSONDetailed(text);
  kvfuzz::check(whole.has_value() == detailed.ok(), "parseJSON and parseJSONDetailed agree");
  if (!detailed.ok()) kvfuzz::check(!detailed.error().text().empty(), "a refused text has a message");
  if (whole) {
    kvfuzz::check(first.has_value() && *first == *whole, "a whole text's value is its first value");
    kvfuzz::check(depth(*whole) <= kv::kMaxJsonDepth, "nesting stays within the bound");
    if (auto encoded = kv::encodeJSON(*whole)) {
      auto again = kv::parseJSON(*encoded);
      kvfuzz::check(again.has_value() && *again == *whole, "an encoded value parses back to itself");
      kvfuzz::check(kv::isValidUTF8(*encoded), "the encoding is valid UTF-8");
    }
    (void)kv::encodeJSONIndented(*whole);
  }
  if (first) kvfuzz::check(depth(*first) <= kv::kMaxJsonDepth, "nesting stays within the bound");
  decodeParams(text);
  kvfuzz::check(kv::isValidUTF8(kv::validUTF8PerByte(text)), "per-byte clean-up gives valid UTF-8");
  kvfuzz::check(kv::isValidUTF8(kv::validUTF8Runs(text)), "per-run clean-up gives valid UTF-8");
  return 0;
}
