// The wire form of RFC 4251 that SSH key blobs and SFTP packets are made of: big-endian integers
// and strings with a uint32 length in front.
//
// Reading never allocates and never trusts a length: every read checks what is left before it
// takes anything, and a failed read takes nothing. One wire message is at most kWireMaxBytes; a
// reader over a longer one holds nothing, so every read of it fails. A count of entries read from
// the wire is refused unless the rest of the message could hold that many (`count`), so callers
// can reserve room for them without trusting the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

inline constexpr size_t kWireMaxBytes = 16 * 1024 * 1024;

void putUint8(std::string& out, uint8_t v);
void putUint32(std::string& out, uint32_t v);
void putUint64(std::string& out, uint64_t v);
// uint32 length, then the bytes. Callers keep their strings far below kWireMaxBytes.
void putString(std::string& out, std::string_view s);

class WireReader {
 public:
  explicit WireReader(std::string_view data) : rest_(data.size() <= kWireMaxBytes ? data : std::string_view()) {}
  bool uint8(uint8_t& out);
  bool uint32(uint32_t& out);
  bool uint64(uint64_t& out);
  bool string(std::string_view& out);
  bool bytes(size_t n, std::string_view& out);
  // A count of entries that take at least `minEntryBytes` each (at least 1).
  bool count(uint32_t& out, size_t minEntryBytes);
  bool done() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The writing twin of WireReader, with the same member names: a record whose fields are listed
// once in a template over the reader or writer is decoded and encoded by the same list.
class WireWriter {
 public:
  explicit WireWriter(std::string& out) : out_(out) {}
  bool uint8(uint8_t v) { return putUint8(out_, v), true; }
  bool uint32(uint32_t v) { return putUint32(out_, v), true; }
  bool uint64(uint64_t v) { return putUint64(out_, v), true; }
  bool string(std::string_view s) { return putString(out_, s), true; }

 private:
  std::string& out_;
};

}  // namespace kv
