#include "base/wipe.hpp"

#include <openssl/crypto.h>

namespace kv {

void wipeBytes(void* p, size_t n) {
  if (n != 0) OPENSSL_cleanse(p, n);
}

void wipeString(std::string& s) {
  wipeBytes(s.data(), s.size());
  s.clear();
}

}  // namespace kv
