// A SHA-256 digest fed piece by piece (a download's running checksum, an overwrite revision).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kv {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // Lowercase hex of the digest of everything fed so far; the stream cannot be fed afterwards.
  std::string hexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace kv
