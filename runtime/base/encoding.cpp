#include "base/encoding.hpp"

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

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

using ReverseTable = std::array<int8_t, 256>;

constexpr ReverseTable reverse(std::string_view alphabet) {
  ReverseTable t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr ReverseTable kStdReverse = reverse(kStdAlphabet);
constexpr ReverseTable kURLReverse = reverse(kURLAlphabet);

// Decodes groups of up to four symbols (no padding in `text`); a final group of one symbol, or
// unused bits that are not zero, make the text invalid.
std::optional<std::string> decodeSymbols(std::string_view text, const ReverseTable& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  // Decoded bytes may be a key: a refusal wipes what was decoded so far.
  auto refuse = [&out]() -> std::optional<std::string> {
    wipeString(out);
    return std::nullopt;
  };
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return refuse();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (acc & ((1u << bits) - 1)) return refuse();
  return out;
}

[[noreturn]] void digestFailed() {
  std::fputs("Kestrelvane runtime: the digest implementation failed\n", stderr);
  std::abort();
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }
std::string base64EncodeUnpadded(std::string_view bytes) { return encode(bytes, kStdAlphabet, false); }
std::string base64URLEncode(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }

std::optional<std::string> base64Decode(std::string_view text) {
  // The copy without line breaks is as secret as the text: it is wiped on every way out.
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') compact.push_back(c);
  auto decoded = [&]() -> std::optional<std::string> {
    if (compact.size() % 4 != 0) return std::nullopt;
    std::string_view body = compact;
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
