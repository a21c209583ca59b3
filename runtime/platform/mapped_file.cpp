/*
 * Unmaps the pages and clears the pointer, making repeat calls no-ops.
 */
#include "platform/mapped_file.hpp"

#include <sys/mman.h>

namespace kv {

void MappedFile::unmap() {
  if (data_) munmap(const_cast<void*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kv
