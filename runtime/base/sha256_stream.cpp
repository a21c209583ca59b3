/*
 * Feeds bytes piece by piece into an OpenSSL SHA-256 context and gives the digest as lowercase
 * hex. The constructor starts the context, update adds to it and hexDigest ends it; an OpenSSL
 * failure at any of these steps aborts the process, so callers have no error to handle.
 */
#include "base/sha256_stream.hpp"

#include "base/encoding.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace kv {
namespace {

[[noreturn]] void digestFailed() {
  std::fputs("Kestrelvane runtime: SHA-256 digest failed\n", stderr);
  std::abort();
}

}  // namespace

struct Sha256Stream::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) digestFailed();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  // An empty view may hold a null pointer; it is skipped and leaves the digest unchanged.
  if (!bytes.empty() && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) digestFailed();
}

std::string Sha256Stream::hexDigest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out, &n) != 1) digestFailed();
  return hexLower(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace kv
