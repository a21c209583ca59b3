#include "src/heap_wipe.hpp"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KV_OWN_ALLOCATOR 1
#endif
#endif

// The C library's own entry points, which ours forward to.
extern "C" {
void __libc_free(void* p);
void* __libc_malloc(size_t n);
void* __libc_realloc(void* p, size_t n);
}

namespace kv {
namespace {

// Deeper than the key import and the login ever reach below the scope.
constexpr size_t kStackWipeBytes = 64 * 1024;

// How many scopes are open on this thread. Initial-exec: reading it never allocates.
constinit thread_local int tScopes __attribute__((tls_model("initial-exec"))) = 0;

__attribute__((noinline)) void wipeStackBelow() {
  char area[kStackWipeBytes];
  explicit_bzero(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace

FreedMemoryWipe::FreedMemoryWipe() { ++tScopes; }

FreedMemoryWipe::~FreedMemoryWipe() {
  --tScopes;
  wipeStackBelow();
}

#ifdef KV_OWN_ALLOCATOR
bool FreedMemoryWipe::active() { return false; }
#else
bool FreedMemoryWipe::active() { return true; }
#endif

}  // namespace kv

#ifndef KV_OWN_ALLOCATOR
extern "C" void free(void* p) noexcept {
  if (p && kv::tScopes > 0) explicit_bzero(p, malloc_usable_size(p));
  __libc_free(p);
}

extern "C" void* realloc(void* p, size_t n) noexcept {
  if (!p || kv::tScopes == 0) return __libc_realloc(p, n);
  if (n == 0) {  // the C library's realloc frees the block then
    free(p);
    return nullptr;
  }
  // Always move, so that the old block is wiped before it goes back to the allocator.
  const size_t old = malloc_usable_size(p);
  void* moved = __libc_malloc(n);
  if (!moved) return nullptr;
  memcpy(moved, p, std::min(old, n));
  free(p);
  return moved;
}
#endif
