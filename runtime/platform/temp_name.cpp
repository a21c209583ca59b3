#include "platform/temp_name.hpp"

#include <openssl/rand.h>

#include <cstdlib>

namespace kv {

std::string randomTempSuffix(std::string_view alphabet, size_t length) {
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so that every
  // character is as likely as every other.
  const unsigned size = static_cast<unsigned>(alphabet.size());
  const unsigned accepted = 256 - 256 % size;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) std::abort();
    for (unsigned char c : b)
      if (c < accepted && out.size() < length) out.push_back(alphabet[c % size]);
  }
  return out;
}

}  // namespace kv
