// Secrets in memory: overwritten with zeros as soon as they are no longer needed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kv {

// Overwrites a string's bytes with zeros and empties it.
void wipeString(std::string& s);
// Overwrites a string's whole capacity with zeros (the bytes a move or a shrink left behind past
// its end included) and empties it.
void wipeCapacity(std::string& s);
// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void wipeBytes(void* p, size_t n);

// An allocator that zeros each block before giving it back: for containers that may hold secret
// bytes and grow (each reallocation frees the old copy through it).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    wipeBytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kv
