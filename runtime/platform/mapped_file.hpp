// A read-only mapping of a whole local file: the bytes are the page cache's own, so a large file
// is seen without a copy into fresh memory.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace kv {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const void* data, size_t size) : data_(data), size_(size) {}
  MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&& o) noexcept {
    if (this != &o) {
      unmap();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { unmap(); }

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }
  size_t size() const { return size_; }

 private:
  void unmap();
  const void* data_ = nullptr;  // null for an empty file
  size_t size_ = 0;
};

}  // namespace kv
