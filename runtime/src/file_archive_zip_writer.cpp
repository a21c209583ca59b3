// The zip writer of packs. Each local header is written with zero sizes and patched once the entry's
// deflated data is written, so the file needs no data descriptors; every field fits 32 bits because the
// zip itself stays within 1 GiB and 10,000 entries.
#include "src/file_archive_zip_writer.hpp"

#include "src/vocabulary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace kv {
namespace {

constexpr uint16_t kVersionNeeded = 20;
// The high byte 3 names Unix as the host, which lets a reader such as recordKind take the mode
// from the external attributes.
constexpr uint16_t kVersionMadeByUnix = (3 << 8) | 20;
constexpr uint16_t kUTF8Flag = 1 << 11;
constexpr uint16_t kExtendedTimestamp = 0x5455;

void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

bool needsUTF8Flag(const std::string& name) {
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7e) return true;
  return false;
}

// The extended-timestamp field with the modification time only.
std::string timestampField(uint32_t mtime) {
  std::string f;
  put16(f, kExtendedTimestamp);
  // Five bytes follow: one flag byte, where 1 says that only the modification time is present, and
  // four bytes of time.
  put16(f, 5);
  f.push_back(1);
  put32(f, mtime);
  return f;
}

}  // namespace

// Packs year since 1980, month and day above hour, minute and half seconds. 2024-01-02 03:04:06
// gives date 44<<9 | 1<<5 | 2 = 0x5822 and time 3<<11 | 4<<5 | 3 = 0x1883, so 0x58221883. Odd
// seconds round down. A 32-bit Unix time ends in 2106, year 126 here, which fits the seven year
// bits.
uint32_t dosTimeUTC(uint32_t unixTime) {
  const time_t t = static_cast<time_t>(unixTime);
  struct tm tm {};
  gmtime_r(&t, &tm);
  if (tm.tm_year < 80) return (1 << 5 | 1) << 16;  // 1980-01-01 00:00, the earliest MS-DOS time
  const uint32_t date = static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const uint32_t time = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return date << 16 | time;
}

Err ArchiveLimitWriter::write(std::string_view bytes) {
  // Tested for the whole piece before any of it is written, so a refused piece leaves no bytes
  // behind; a total of exactly 1 GiB passes.
  if (n_ + static_cast<int64_t>(bytes.size()) > (int64_t{1} << 30))
    return RPCError{code::ARCHIVE_TOO_LARGE, "Compressed archive exceeds 1 GiB", std::nullopt};
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 becomes EIO, otherwise the loop could spin without progress.
    if (w <= 0) return sysError("write archive", w < 0 ? errno : EIO);
    done += static_cast<size_t>(w);
    n_ += w;
  }
  return std::nullopt;
}

Err ArchiveLimitWriter::patch(uint64_t offset, std::string_view bytes) {
  // pwrite leaves the file position alone, so later writes still append, and n_ stays as it is
  // because these bytes were counted before. A short write counts as a failure. Offsets are
  // counted from the start of the file, so the zip has to begin at position 0.
  if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
    return sysError("write archive", errno ? errno : EIO);
  return std::nullopt;
}

// Holds the entry in progress and the central directory, which grows in memory until finish writes
// it. The offset moves only in emit, so new output has to go through there or the header offsets
// recorded later will be wrong.
struct ZipWriter::State {
  ZipOutput& out;
  uint64_t offset = 0;  // bytes written so far
  std::string directory;
  uint32_t records = 0;
  // The entry being written.
  std::string name;
  uint32_t mode = 0, mtime = 0;
  uint64_t headerOffset = 0;
  uint32_t crc = 0;
  uint64_t in = 0, compressed = 0;

  explicit State(ZipOutput& o) : out(o) {}

  Err emit(std::string_view bytes) {
    if (auto err = out.write(bytes)) return err;
    offset += bytes.size();
    return std::nullopt;
  }

  std::string localHeader(uint16_t method) const {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, kVersionNeeded);
    put16(h, needsUTF8Flag(name) ? kUTF8Flag : 0);
    put16(h, method);
    put32(h, dosTimeUTC(mtime));  // time, then date
    put32(h, 0);                  // CRC-32, sizes: patched at the entry's end
    put32(h, 0);
    put32(h, 0);
    const std::string extra = timestampField(mtime);
    put16(h, static_cast<uint32_t>(name.size()));
    put16(h, static_cast<uint32_t>(extra.size()));
    return h + name + extra;
  }

  // Called once the entry's CRC-32 and sizes are final, as directory records are not patched
  // afterwards. Name, flag, time and method have to match what localHeader wrote.
  void record(uint16_t method, uint32_t external) {
    const std::string extra = timestampField(mtime);
    std::string& d = directory;
    put32(d, 0x02014b50);
    put16(d, kVersionMadeByUnix);
    put16(d, kVersionNeeded);
    put16(d, needsUTF8Flag(name) ? kUTF8Flag : 0);
    put16(d, method);
    put32(d, dosTimeUTC(mtime));
    put32(d, crc);
    put32(d, static_cast<uint32_t>(compressed));
    put32(d, static_cast<uint32_t>(in));
    put16(d, static_cast<uint32_t>(name.size()));
    put16(d, static_cast<uint32_t>(extra.size()));
    put16(d, 0);  // comment
    put16(d, 0);  // disk
    put16(d, 0);  // internal attributes
    put32(d, external);
    put32(d, static_cast<uint32_t>(headerOffset));
    d += name;
    d += extra;
    ++records;
  }
};

ZipWriter::ZipWriter(ZipOutput& out) : st_(std::make_unique<State>(out)) {}

ZipWriter::~ZipWriter() = default;

Err ZipWriter::addFolder(const std::string& name, uint32_t mtime) {
  State& s = *st_;
  // The trailing slash marks the entry as a folder for readers that ignore Unix modes.
  s.name = name + "/";
  s.mtime = mtime;
  s.headerOffset = s.offset;
  s.crc = 0;
  s.in = s.compressed = 0;
  if (auto err = s.emit(s.localHeader(0))) return err;
  // The high half holds the Unix mode, and 0x10 is the MS-DOS folder attribute: 040755 gives
  // 0x41ED0010.
  s.record(0, (uint32_t{S_IFDIR | 0755} << 16) | 0x10);
  return std::nullopt;
}

Err ZipWriter::beginFile(const std::string& name, uint32_t mode, uint32_t mtime) {
  State& s = *st_;
  s.name = name;
  // Drops set-ID, sticky and type bits; endFile adds the regular-file type.
  s.mode = mode & 0777;
  s.mtime = mtime;
  // Taken before the header is emitted, since endFile patches at this place and the directory
  // points to it.
  s.headerOffset = s.offset;
  s.crc = 0;
  s.in = s.compressed = 0;
  return s.emit(s.localHeader(8));
}

Err ZipWriter::writeDeflated(std::string_view bytes) {
  State& s = *st_;
  if (auto err = s.emit(bytes)) return err;
  // Counts the entry's data alone, without its local header, as the zip size field requires.
  s.compressed += bytes.size();
  return std::nullopt;
}

Err ZipWriter::endFile(uint32_t crc, uint64_t size) {
  State& s = *st_;
  s.crc = crc;
  s.in = size;
  std::string sizes;
  put32(sizes, s.crc);
  put32(sizes, static_cast<uint32_t>(s.compressed));
  put32(sizes, static_cast<uint32_t>(s.in));
  // The CRC-32 lies 14 bytes into the local header, after signature (4), version, flags and method
  // (2 each) and time and date (4). The twelve bytes written cover it and both sizes.
  if (auto err = s.out.patch(s.headerOffset + 14, sizes)) return err;
  s.record(8, uint32_t{S_IFREG | s.mode} << 16);
  return std::nullopt;
}

Err ZipWriter::finish() {
  State& s = *st_;
  // The directory begins where the last entry ended, so finish has to come after the last endFile
  // or addFolder.
  const uint64_t start = s.offset;
  if (auto err = s.emit(s.directory)) return err;
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // The count appears twice, for this disk and for the whole archive; boundedZIPDirectory refuses
  // a zip where the two differ.
  put16(end, s.records);
  put16(end, s.records);
  put32(end, static_cast<uint32_t>(s.directory.size()));
  put32(end, static_cast<uint32_t>(start));
  put16(end, 0);
  return s.emit(end);
}

}  // namespace kv
