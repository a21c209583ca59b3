// A JSON text as a request body: the input is the text. Checks the nesting bound, that reading and
// skipping a value accept the same texts, that the first value of a text and the whole text agree,
// that what parses encodes and parses back to the same value, and that the parameter decoder, which
// reads an object member by member, decodes what the parsed value decodes to.
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "fuzz_target.hpp"

#include <algorithm>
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

struct Params {
  std::string name;
  int64_t offset = 0;
  int cols = 0;
  bool force = false;
  std::optional<bool> follow;
  std::map<std::string, std::string> env;
  std::optional<kv::Json> extra;
  kv::RawJSON raw;

  kv::Decoder decoder() {
    kv::Decoder d;
    d.field("name", &name).field("offset", &offset).field("cols", &cols).field("force", &force);
    d.field("follow", &follow).field("env", &env).field("extra", &extra).field("raw", &raw);
    return d;
  }
  bool sameAs(const Params& o) const {
    if (raw.text.empty() != o.raw.text.empty()) return false;
    if (!raw.text.empty() && kv::parseJSON(raw.text) != kv::parseJSON(o.raw.text)) return false;
    return name == o.name && offset == o.offset && cols == o.cols && force == o.force && follow == o.follow &&
           env == o.env && extra == o.extra;
  }
};

bool onlyWhiteSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The member-by-member decoder against decoding the parsed value.
void checkDecoder(std::string_view text, const std::optional<kv::Json>& parsed, bool first) {
  Params inPlace, fromValue;
  const kv::Err a = first ? inPlace.decoder().decodeFirst(text) : inPlace.decoder().decode(text);
  if (!first && onlyWhiteSpace(text)) {
    kvfuzz::check(!a, "white space alone decodes as no parameters");
    return;
  }
  const kv::Err b = parsed ? fromValue.decoder().decodeValue(*parsed) : kv::Err(kv::RPCError::invalidParams());
  kvfuzz::check(a.has_value() == b.has_value(), "the decoder accepts what decodes from the parsed value");
  if (!a) kvfuzz::check(inPlace.sameAs(fromValue), "the decoder decodes what the parsed value decodes to");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kvfuzz::text(data, size);
  auto whole = kv::parseJSON(text);
  auto first = kv::parseFirstJSON(text);
  auto detailed = kv::parseJSONDetailed(text);
  kvfuzz::check(whole.has_value() == detailed.ok(), "parseJSON and parseJSONDetailed agree");
  if (!detailed.ok()) kvfuzz::check(!detailed.error().text().empty(), "a refused text has a message");

  kv::Json built;
  kv::JsonReader reader(text), skipper(text);
  const bool read = reader.read(built) && reader.expectEnd();
  const bool skipped = skipper.skip() && skipper.expectEnd();
  kvfuzz::check(read == skipped, "reading and skipping a value accept the same texts");
  kvfuzz::check(read == whole.has_value(), "the reader accepts what parseJSON accepts");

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
  checkDecoder(text, whole, false);
  checkDecoder(text, first, true);
  kvfuzz::check(kv::isValidUTF8(kv::validUTF8PerByte(text)), "per-byte clean-up gives valid UTF-8");
  kvfuzz::check(kv::isValidUTF8(kv::validUTF8Runs(text)), "per-run clean-up gives valid UTF-8");
  return 0;
}
