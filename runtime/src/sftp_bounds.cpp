/*
 * Passes an SFTP byte stream through unchanged while checking each packet's header before the
 * caller sees any of it. When the previous packet is used up, read has nextPacket collect and
 * check a header, hands out those buffered bytes, then takes the body straight from the source.
 * Time-outs leave the state intact for a retry; other read failures are kept and returned by later
 * reads.
 */
#include "src/sftp_bounds.hpp"

#include <algorithm>
#include <cstring>

namespace kv {
namespace {

constexpr uint8_t kSftpData = 103;
constexpr uint8_t kSftpName = 104;
// Two string lengths and the attribute flags: the least a version-3 NAME entry can take.
constexpr uint32_t kMinNameEntryBytes = 12;
// Type, request id and count: what a NAME packet holds before its entries.
constexpr uint32_t kNameHeaderBytes = 9;

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Error unexpectedEnd() { return Error::plain("SFTP stream ended inside a packet"); }

bool isTimeout(const Error& e) { return e.hasCode(kTimeoutCode); }

}  // namespace

ArchiveSFTPReader::ArchiveSFTPReader(std::shared_ptr<ByteStream> source) : source_(std::move(source)) {}

Error ArchiveSFTPReader::fail(Error e) {
  // The first failure is the one kept.
  if (!err_) err_ = std::move(e);
  return *err_;
}

Error ArchiveSFTPReader::reject() {
  return fail(RPCError{code::ARCHIVE_METADATA_LIMIT, "SFTP archive metadata exceeds the safe limit", std::nullopt});
}

Result<bool> ArchiveSFTPReader::fillHeader(size_t want, Deadline deadline) {
  // have_ survives a time-out, so a retry continues mid-header. False means the stream ended
  // before a packet's first byte.
  while (have_ < want) {
    auto n = source_->read(reinterpret_cast<char*>(header_) + have_, want - have_, deadline);
    if (!n) return isTimeout(n.error()) ? n.error() : fail(n.error());
    if (*n == 0) {
      if (have_ == 0) return false;
      return fail(unexpectedEnd());
    }
    have_ += *n;
  }
  return true;
}

Result<bool> ArchiveSFTPReader::nextPacket(Deadline deadline) {
  // Each stage runs its checks once, on the read that completes it; a time-out resumes there.
  if (have_ < 4) {
    auto got = fillHeader(4, deadline);
    if (!got || !*got) return got;
    length_ = bigEndian32(header_);
    if (length_ == 0 || length_ > kArchiveMaxPacketBytes) return reject();
  }
  // After a time-out with 7 bytes held, a retry skips this block, so the packet is not charged to
  // metadata_ twice.
  if (have_ < 5) {
    auto got = fillHeader(5, deadline);
    if (!got) return got;
    if (!*got) return fail(unexpectedEnd());
    const uint8_t type = header_[4];
    if (type != kSftpData) {
      // Subtracting from the limit cannot wrap, since metadata_ never passes it; the 4 is the
      // length field itself.
      if (kArchiveMaxMetadataBytes - metadata_ < uint64_t{length_} + 4) return reject();
      metadata_ += uint64_t{length_} + 4;
    }
    // Keeps the subtractions of kNameHeaderBytes below from wrapping.
    if (type == kSftpName && length_ < kNameHeaderBytes) return reject();
  }
  const bool name = header_[4] == kSftpName;
  if (name) {
    auto got = fillHeader(13, deadline);
    if (!got) return got;
    if (!*got) return fail(unexpectedEnd());
    const uint32_t count = bigEndian32(header_ + 9);
    // A length_ of 33 leaves 24 bytes for entries, so a count above 2 is rejected.
    if (count > (length_ - kNameHeaderBytes) / kMinNameEntryBytes || count > kArchiveMaxNames - names_)
      return reject();
    names_ += count;
  }
  pos_ = 0;
  end_ = name ? 13 : 5;
  // length_ leaves out its own four bytes, so 13 buffered bytes use up only 9 of it.
  remaining_ = length_ - (name ? kNameHeaderBytes : 1);
  have_ = 0;
  return true;
}

Result<size_t> ArchiveSFTPReader::read(char* buf, size_t n, Deadline deadline) {
  if (n == 0) return size_t{0};
  if (err_) return *err_;
  if (pos_ == end_ && remaining_ == 0) {
    auto ready = nextPacket(deadline);
    if (!ready) return ready.error();
    if (!*ready) return size_t{0};
  }
  if (pos_ < end_) {
    const size_t k = std::min(n, end_ - pos_);
    std::memcpy(buf, header_ + pos_, k);
    pos_ += k;
    return k;
  }
  // Capped at the packet's end, so the next header goes through the checks.
  auto got = source_->read(buf, std::min<size_t>(remaining_, n), deadline);
  if (!got) return isTimeout(got.error()) ? got.error() : fail(got.error());
  if (*got == 0) return fail(unexpectedEnd());
  remaining_ -= static_cast<uint32_t>(*got);
  return *got;
}

Err ArchiveSFTPReader::write(std::string_view data, Deadline deadline) { return source_->write(data, deadline); }

void ArchiveSFTPReader::close() { source_->close(); }

}  // namespace kv
