// The packet bound that archive jobs put between the server's bytes and their SFTP client, so that
// a hostile or broken server cannot make a long walk of a folder tree hold unbounded metadata.
//
// Over the whole life of one client: every packet's length field is 1 to 4 MiB; packets other than
// DATA add up, length fields included, to at most 32 MiB; NAME packets announce at most 30,016
// names in all, and each NAME packet's count fits its length (an entry takes at least 12 bytes).
// A broken bound ends the stream with ARCHIVE_METADATA_LIMIT, and every later read returns that
// error; so does any other failure of the source, except a time-out, which leaves the stream as it
// was so that the next read goes on where this one stopped.
//
// Reads never go past the current packet and hand on the server's bytes exactly: DATA payloads go
// straight from the source into the caller's buffer. Writes and close pass on to the source.
#pragma once

#include "src/sftp_stream.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace kv {

inline constexpr uint32_t kArchiveMaxPacketBytes = 4 * 1024 * 1024;
inline constexpr uint64_t kArchiveMaxMetadataBytes = 32 * 1024 * 1024;
inline constexpr uint64_t kArchiveMaxNames = 30016;

// One reader serves one client: a single thread reads at a time (the client's receiver), as the
// ByteStream contract allows.
class ArchiveSFTPReader final : public ByteStream {
 public:
  explicit ArchiveSFTPReader(std::shared_ptr<ByteStream> source);

  Result<size_t> read(char* buf, size_t n, Deadline deadline) override;
  Err write(std::string_view data, Deadline deadline) override;
  void close() override;

 private:
  // Reads the next packet's header: true when one is ready, false at a clean end of the stream.
  Result<bool> nextPacket(Deadline deadline);
  // Reads header bytes until `want` of them are in; false at a clean end (only before the first).
  Result<bool> fillHeader(size_t want, Deadline deadline);
  Error fail(Error e);
  Error reject();

  std::shared_ptr<ByteStream> source_;
  unsigned char header_[13] = {};
  size_t have_ = 0;      // header bytes of the next packet read so far
  size_t pos_ = 0;       // header_[pos_, end_) not yet handed on
  size_t end_ = 0;
  uint32_t remaining_ = 0;  // body bytes of the current packet still to pass through
  uint32_t length_ = 0;     // the current packet's length field
  uint64_t metadata_ = 0;
  uint64_t names_ = 0;
  std::optional<Error> err_;
};

}  // namespace kv
