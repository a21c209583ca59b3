/*
 * Proves that data was signed by the holder of a given key and returns the signed comment, from
 * which findVersionLine can pick the version. minisignVerify first checks the shape of both texts,
 * then the key id, then two Ed25519 signatures: one over the data or its hash, one over the first
 * signature plus the comment. The comment is handed out only after both hold, so a caller never
 * sees unproved text. The code keeps no state, and each failure gives the same nullopt, without a
 * reason.
 */
#include "desktop/src/updater_minisign.hpp"

#include "base/encoding.hpp"
#include "base/utf8_sequence.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace kv::desktop {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kKeyIdBytes = 8;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // A length of 0 marks a malformed sequence; otherwise it is the step to the next character.
    size_t n = utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Lines split at "\n", a trailing "\r" dropped from each; a final line end is optional.
std::vector<std::string_view> lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b", but "a\n\n" gives "a" and an empty line. The callers compare
  // exact line counts, so an extra blank line makes a key or signature file fail. The views point
  // into text, which must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool ed25519Verify(std::string_view key, std::string_view sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest in OpenSSL, hence the null one here and the single
  // EVP_DigestVerify call over the whole message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature; 0 and negative values are failures, so the result must not be
  // used as a plain truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::optional<std::string> minisignVerify(std::string_view data, std::string_view publicKeyFile,
                                          std::string_view signatureFile) {
  if (!validUTF8(publicKeyFile) || !validUTF8(signatureFile)) return std::nullopt;

  auto keyLines = lines(publicKeyFile);
  if (keyLines.size() != 2 || !keyLines[0].starts_with(kUntrusted)) return std::nullopt;
  auto key = base64Decode(keyLines[1]);
  // The decoded key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. Its
  // algorithm is "Ed" even when the signature uses "ED".
  if (!key || key->size() != 2 + kKeyIdBytes + kPublicKeyBytes || key->compare(0, 2, "Ed") != 0) return std::nullopt;

  auto sigLines = lines(signatureFile);
  if (sigLines.size() != 4 || !sigLines[0].starts_with(kUntrusted) || !sigLines[2].starts_with(kTrusted))
    return std::nullopt;
  auto sig = base64Decode(sigLines[1]);
  auto global = base64Decode(sigLines[3]);
  // The signature line decodes to 2 + 8 + 64 = 74 bytes, the global one to a bare 64. These exact
  // sizes make the fixed offsets below valid.
  if (!sig || sig->size() != 2 + kKeyIdBytes + kSignatureBytes || !global || global->size() != kSignatureBytes)
    return std::nullopt;
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "ED" && alg != "Ed") return std::nullopt;
  // Both ids start at offset 2. A mismatch means the signature belongs to another key, so no
  // verification is tried.
  if (sig->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0) return std::nullopt;

  std::string_view pub = std::string_view(*key).substr(2 + kKeyIdBytes);
  std::string_view sigBytes = std::string_view(*sig).substr(2 + kKeyIdBytes);
  // The letter case picks the message: for "ED" the 64-byte hash is what was signed, for "Ed" the
  // data itself.
  if (alg == "ED") {
    auto hash = blake2b512(data);
    if (!hash || !ed25519Verify(pub, sigBytes, *hash)) return std::nullopt;
  } else if (!ed25519Verify(pub, sigBytes, data)) {
    return std::nullopt;
  }
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix. A comment moved over from another signature therefore fails here.
  std::string trusted(sigLines[2].substr(kTrusted.size()));
  std::string signed_(sigBytes);
  signed_ += trusted;
  if (!ed25519Verify(pub, *global, signed_)) return std::nullopt;
  return trusted;
}

std::optional<std::string> findVersionLine(std::string_view trustedComment) {
  constexpr std::string_view kField = "version:";
  size_t start = 0;
  while (true) {
    // "file:x\tversion:1.2.3" skips the first field and returns "1.2.3". The search ends after the
    // field that no tab follows, and a bare "version:" gives an empty string, not nullopt.
    size_t tab = trustedComment.find('\t', start);
    std::string_view field =
        trustedComment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.size() >= kField.size() && field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    start = tab + 1;
  }
}

}  // namespace kv::desktop
