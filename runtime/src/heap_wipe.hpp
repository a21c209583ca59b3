// Secrets that a library copies where we cannot reach them. libssh's key import, for one, copies
// the key file's text twice and decodes it into buffers it frees without clearing. While a
// `FreedMemoryWipe` lives on a thread, every heap block that thread frees, and every block that
// realloc moves away from, is overwritten with zeros first; when the scope ends, the stack below
// it (where the library's frames were) is overwritten too. Other threads are not affected.
//
// It works by putting a `free` and a `realloc` in front of the C library's (which they call): a
// thread-local test is all that they add outside the scope. Under a sanitizer, which brings its own
// allocator, the scope does nothing.
#pragma once

namespace kv {

class FreedMemoryWipe {
 public:
  FreedMemoryWipe();
  ~FreedMemoryWipe();
  FreedMemoryWipe(const FreedMemoryWipe&) = delete;
  FreedMemoryWipe& operator=(const FreedMemoryWipe&) = delete;

  // False where the scope cannot wipe (a sanitizer build).
  static bool active();
};

}  // namespace kv
