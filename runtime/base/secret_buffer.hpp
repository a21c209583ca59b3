// A buffer for secret bytes: allocated once at its full size (it never grows, so no copy is left
// behind by a reallocation or a move), and overwritten with zeros over that whole size before it
// is freed.
#pragma once

#include "base/wipe.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace kv {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t capacity) : data_(new char[capacity]()), capacity_(capacity) {}
  // A buffer holding exactly `bytes`.
  static SecretBuffer of(std::string_view bytes) {
    SecretBuffer b(bytes.size());
    b.append(bytes);
    return b;
  }
  ~SecretBuffer() { wipe(); }
  SecretBuffer(SecretBuffer&& other) noexcept { *this = std::move(other); }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      capacity_ = other.capacity_;
      size_ = other.size_;
      other.capacity_ = other.size_ = 0;
    }
    return *this;
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  // Within the capacity.
  void setSize(size_t n) { size_ = n < capacity_ ? n : capacity_; }
  // Appends what fits; false when `bytes` did not fit whole.
  bool append(std::string_view bytes) {
    size_t n = bytes.size() <= capacity_ - size_ ? bytes.size() : capacity_ - size_;
    for (size_t i = 0; i < n; ++i) data_[size_ + i] = bytes[i];
    size_ += n;
    return n == bytes.size();
  }
  std::string_view view() const { return {data_.get(), size_}; }

  // Zeros over the whole capacity and releases the storage.
  void wipe() {
    if (data_) wipeBytes(data_.get(), capacity_);
    data_.reset();
    capacity_ = size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace kv
