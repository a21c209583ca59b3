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

void wipeCapacity(std::string& s) {
  s.resize(s.capacity());  // zero-fills the tail without reallocating
  wipeString(s);
}

}  // namespace kv
