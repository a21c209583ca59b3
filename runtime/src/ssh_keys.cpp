#include "src/ssh_keys.hpp"

#include "base/encoding.hpp"
#include "src/catalog_types.hpp"
#include "src/vocabulary.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace kv {
namespace {

constexpr size_t kEd25519Bytes = 32;
constexpr size_t kPemLineChars = 64;
// The block size of cipher "none": the private section is padded to a multiple of it.
constexpr size_t kNoneBlockBytes = 8;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::plain(std::string(what) + ": " + buf);
}

// The wire strings of the private section: type, public key, seed || public key, comment, then
// the padding 1, 2, 3, ...
void putPrivateSection(std::string& out, const Ed25519Key& key, std::string_view comment) {
  const size_t start = out.size();
  uint32_t check = 0;
  randomBytes(&check, sizeof check);
  putUint32(out, check);
  putUint32(out, check);
  putString(out, kEd25519);
  putString(out, key.publicKey);
  putUint32(out, static_cast<uint32_t>(key.seed.size() + key.publicKey.size()));
  out += key.seed;
  out += key.publicKey;
  putString(out, comment);
  for (char pad = 1; (out.size() - start) % kNoneBlockBytes != 0; ++pad) out.push_back(pad);
}

}  // namespace

std::string keyTypeOfBlob(std::string_view blob) {
  WireReader r(blob);
  std::string_view type;
  if (!r.string(type)) return "";
  return std::string(type);
}

std::string authorizedKeyLine(std::string_view blob) { return keyTypeOfBlob(blob) + " " + base64Encode(blob); }

std::string fingerprintSHA256(std::string_view blob) { return "SHA256:" + base64EncodeUnpadded(sha256(blob)); }

Ed25519Key::~Ed25519Key() { wipeString(seed); }

Err generateEd25519Key(Ed25519Key& out) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return opensslError("Ed25519 key generation failed");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return opensslError("Ed25519 key generation failed");
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  wipeString(out.seed);
  out.seed.resize(kEd25519Bytes);
  out.publicKey.resize(kEd25519Bytes);
  size_t seedLen = kEd25519Bytes, pubLen = kEd25519Bytes;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(out.seed.data()), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(out.publicKey.data()), &pubLen) != 1 ||
      seedLen != kEd25519Bytes || pubLen != kEd25519Bytes) {
    wipeString(out.seed);
    return opensslError("Ed25519 key export failed");
  }
  return std::nullopt;
}

std::string ed25519PublicBlob(std::string_view publicKey) {
  std::string blob;
  putString(blob, kEd25519);
  putString(blob, publicKey);
  return blob;
}

std::string openSSHPrivateKeyFile(const Ed25519Key& key, std::string_view comment) {
  // Sized up front so that no secret byte is left behind in a buffer given up by a reallocation.
  const size_t sectionBytes = 8 + 4 + kEd25519.size() + 4 + 32 + 4 + 64 + 4 + comment.size() + kNoneBlockBytes;
  std::string section;
  section.reserve(sectionBytes);
  putPrivateSection(section, key, comment);

  std::string blob;
  blob.reserve(kOpenSSHKeyMagic.size() + 64 + 64 + section.size());
  blob.append(kOpenSSHKeyMagic);
  putString(blob, "none");  // cipher
  putString(blob, "none");  // kdf
  putString(blob, "");      // kdf options
  putUint32(blob, 1);       // number of keys
  putString(blob, ed25519PublicBlob(key.publicKey));
  putString(blob, section);
  wipeString(section);

  std::string text = base64Encode(blob);
  wipeString(blob);
  std::string pem;
  pem.reserve(kOpenSSHKeyBegin.size() + kOpenSSHKeyEnd.size() + text.size() + text.size() / kPemLineChars + 4);
  pem.append(kOpenSSHKeyBegin).push_back('\n');
  for (size_t i = 0; i < text.size(); i += kPemLineChars) pem.append(text, i, kPemLineChars).push_back('\n');
  pem.append(kOpenSSHKeyEnd).push_back('\n');
  wipeString(text);
  return pem;
}

}  // namespace kv
