#include "base/encoding.hpp"
#include "base/base64_append.hpp"

#include "base/wipe.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace kv {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes whole groups straight into the grown end of `out`: a 256 KiB transfer chunk is encoded
// at memory speed rather than one checked append per symbol.
void encodeInto(std::string& out, std::string_view in, std::string_view alphabet, bool pad) {
  const size_t groups = in.size() / 3;
  const size_t rest = in.size() % 3;
  const size_t start = out.size();
  out.resize(start + groups * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data() + start;
  const char* a = alphabet.data();
  for (size_t g = 0; g < groups; ++g, p += 3, o += 4) {
    const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
  }
  if (rest == 0) return;
  const uint32_t v = uint32_t{p[0]} << 16 | (rest == 2 ? uint32_t{p[1]} << 8 : 0);
  *o++ = a[v >> 18];
  *o++ = a[(v >> 12) & 63];
  if (rest == 2) *o++ = a[(v >> 6) & 63];
  if (pad) {
    *o++ = '=';
    if (rest == 1) *o = '=';
  }
}

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  encodeInto(out, in, alphabet, pad);
  return out;
}

// For each of the four places of a symbol in its group, the symbol's six bits already shifted to
// that place, or kInvalid for a byte outside the alphabet: a group decodes with four lookups and
// one check.
constexpr uint32_t kInvalid = 0x80000000u;
struct ReverseTable {
  std::array<uint32_t, 256> place[4];
};

constexpr ReverseTable reverse(std::string_view alphabet) {
  ReverseTable t{};
  for (auto& place : t.place)
    for (auto& v : place) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    for (int k = 0; k < 4; ++k) t.place[k][c] = static_cast<uint32_t>(i) << (18 - 6 * k);
  }
  return t;
}

constexpr ReverseTable kStdReverse = reverse(kStdAlphabet);
constexpr ReverseTable kURLReverse = reverse(kURLAlphabet);

// Decodes groups of up to four symbols (no padding in `text`); a final group of one symbol, or
// unused bits that are not zero, make the text invalid. Whole groups go straight into a buffer of
// the final size.
std::optional<std::string> decodeSymbols(std::string_view text, const ReverseTable& table) {
  const size_t groups = text.size() / 4;
  const size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  std::string out(groups * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  // Decoded bytes may be a key: a refusal wipes what was decoded so far.
  auto refuse = [&out]() -> std::optional<std::string> {
    wipeString(out);
    return std::nullopt;
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const auto& [t0, t1, t2, t3] = table.place;
  char* o = out.data();
  for (size_t g = 0; g < groups; ++g, s += 4, o += 3) {
    const uint32_t v = t0[s[0]] | t1[s[1]] | t2[s[2]] | t3[s[3]];
    if (v & kInvalid) return refuse();
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (rest == 0) return out;
  // Two or three symbols: 8 or 16 bits, the rest of the last symbol unused and zero.
  const uint32_t v = t0[s[0]] | t1[s[1]] | (rest == 3 ? t2[s[2]] : 0);
  if (v & kInvalid) return refuse();
  o[0] = static_cast<char>(v >> 16);
  if (rest == 2) {
    if (v & 0xffff) return refuse();
    return out;
  }
  o[1] = static_cast<char>(v >> 8);
  if (v & 0xff) return refuse();
  return out;
}

[[noreturn]] void digestFailed() {
  std::fputs("Kestrelvane runtime: the digest implementation failed\n", stderr);
  std::abort();
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }
void appendBase64(std::string& out, std::string_view bytes) { encodeInto(out, bytes, kStdAlphabet, true); }
std::string base64EncodeUnpadded(std::string_view bytes) { return encode(bytes, kStdAlphabet, false); }
std::string base64URLEncode(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }

std::optional<std::string> base64Decode(std::string_view text) {
  // A copy without line breaks is made only when there are any; it is as secret as the text and
  // is wiped on every way out.
  std::string compact;
  const bool breaks = text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
  if (breaks) {
    compact.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') compact.push_back(c);
  }
  auto decoded = [&]() -> std::optional<std::string> {
    std::string_view body = breaks ? std::string_view(compact) : text;
    if (body.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++pad;
    }
    // What is left must carry exactly the symbols that the padding leaves room for.
    if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
    return decodeSymbols(body, kStdReverse);
  }();
  wipeString(compact);
  return decoded;
}

std::optional<std::string> base64DecodeUnpadded(std::string_view text) { return decodeSymbols(text, kStdReverse); }
std::optional<std::string> base64URLDecode(std::string_view text) { return decodeSymbols(text, kURLReverse); }

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) digestFailed();
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmacSHA1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len))
    digestFailed();
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace kv
