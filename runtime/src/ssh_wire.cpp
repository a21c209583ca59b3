#include "src/ssh_wire.hpp"

namespace kv {
namespace {

// Big-endian integers of every width the wire uses, written and read by one rule.
template <class T>
void putBigEndian(std::string& out, T v) {
  for (size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<char>(v >> (8 * i)));
}

template <class T>
bool takeBigEndian(std::string_view& rest, T& out) {
  if (rest.size() < sizeof(T)) return false;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((uint64_t{v} << 8) | static_cast<unsigned char>(rest[i]));
  out = v;
  rest.remove_prefix(sizeof(T));
  return true;
}

}  // namespace

void putUint8(std::string& out, uint8_t v) { putBigEndian(out, v); }
void putUint32(std::string& out, uint32_t v) { putBigEndian(out, v); }
void putUint64(std::string& out, uint64_t v) { putBigEndian(out, v); }

void putString(std::string& out, std::string_view s) {
  putUint32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

bool WireReader::uint8(uint8_t& out) { return takeBigEndian(rest_, out); }
bool WireReader::uint32(uint32_t& out) { return takeBigEndian(rest_, out); }
bool WireReader::uint64(uint64_t& out) { return takeBigEndian(rest_, out); }

bool WireReader::bytes(size_t n, std::string_view& out) {
  if (rest_.size() < n) return false;
  out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}

bool WireReader::string(std::string_view& out) {
  WireReader probe = *this;
  uint32_t n = 0;
  if (!probe.uint32(n) || !probe.bytes(n, out)) return false;
  *this = probe;
  return true;
}

bool WireReader::count(uint32_t& out, size_t minEntryBytes) {
  WireReader probe = *this;
  uint32_t n = 0;
  if (!probe.uint32(n) || n > probe.rest_.size() / (minEntryBytes == 0 ? 1 : minEntryBytes)) return false;
  *this = probe;
  out = n;
  return true;
}

}  // namespace kv
