// Secrets in memory: overwritten with zeros as soon as they are no longer needed.
#pragma once

#include <cstddef>
#include <string>

namespace kv {

// Overwrites a string's bytes with zeros and empties it.
void wipeString(std::string& s);
// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void wipeBytes(void* p, size_t n);

}  // namespace kv
