// The archive formats and rules of archive jobs on archives built in memory: the path and name
// rules, the zip writer read back by the zip reader (also fed by the pack's compressors), and
// hostile zip and .tar.gz files.
#include "src/file_archive_formats.hpp"
#include "src/file_archive_tar_reader.hpp"
#include "src/file_archive_zip_deflate.hpp"
#include "src/file_archive_zip_reader.hpp"
#include "src/file_archive_zip_writer.hpp"
#include "src/file_archives_pack_compress.hpp"
#include "src/file_archives_rules.hpp"

#include <zlib.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kv;

namespace {

// Turns a result into one string a table row can hold: empty for success, otherwise the code and
// message. RUNTIME_ERROR is shown as "PLAIN", so rows can tell such an error from one with a code
// of its own.
std::string errorText(const Err& e) {
  if (!e) return "";
  auto r = e->toRPC();
  return r.code == "RUNTIME_ERROR" ? "PLAIN " + r.message : r.code + " " + r.message;
}
template <class T>
std::string errorText(const Result<T>& r) {
  // Wraps the error in an Err so that both overloads print it the same way. The value of a
  // successful result is dropped, and callers read it separately.
  return r ? "" : errorText(Err(r.error()));
}

// Serves one byte string in two independent ways: readAt takes any offset and leaves pos_ alone,
// while read goes forward from pos_. A fresh source is needed to read sequentially from the start
// again.
class MemorySource final : public ArchiveSource {
 public:
  explicit MemorySource(std::string bytes) : b_(std::move(bytes)) {}
  Err readAt(uint64_t offset, char* buf, size_t n) override {
    // The offset is checked first so that b_.size() - offset cannot wrap below zero. Writing it as
    // offset + n > size could overflow for a huge offset taken from a damaged archive.
    if (offset > b_.size() || n > b_.size() - offset) return Error::plain("read past the end");
    std::memcpy(buf, b_.data() + offset, n);
    return std::nullopt;
  }
  Result<size_t> read(char* buf, size_t n) override {
    // At the end of the bytes k becomes 0, and that zero, not an error, tells the caller that the
    // stream is over.
    const size_t k = std::min(n, b_.size() - pos_);
    std::memcpy(buf, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  uint64_t size() const { return b_.size(); }

 private:
  std::string b_;
  size_t pos_ = 0;
};

// Keeps the zip in memory. write appends, while patch overwrites bytes written earlier with the
// same number of new ones, so later offsets stay valid.
class MemoryZip final : public ZipOutput {
 public:
  Err write(std::string_view bytes) override {
    bytes_.append(bytes);
    return std::nullopt;
  }
  Err patch(uint64_t offset, std::string_view bytes) override {
    bytes_.replace(offset, bytes.size(), bytes);
    return std::nullopt;
  }
  std::string bytes_;
};

// A copy of what the reader reported for one entry plus the data it delivered. size is the
// declared size and content.size() the real one; the two may differ, and one test depends on that.
struct Seen {
  std::string name;
  bool folder;
  int64_t size;
  uint32_t mode;
  std::string content;
};

// Reads every entry to its end, as an extraction does (at most size + 1 bytes).
ArchiveEntrySink collect(std::vector<Seen>& out) {
  // The sink holds a reference to the caller's vector, which must outlive it. Entries are appended
  // and the vector is not cleared first.
  return [&out](const ArchiveEntry& e, ArchiveData& data) -> Err {
    Seen s{e.name, e.folder, e.size, e.mode, {}};
    char buf[4096];
    for (;;) {
      auto got = data.read(buf, sizeof buf);
      if (!got) return got.error();
      if (*got == 0) break;
      s.content.append(buf, *got);
      // The comparison is strict, so an entry that holds just what it declares is read on until a
      // read returns 0. One that holds more stops here: declared size 3 with "hello" leaves 5
      // bytes in content.
      if (s.content.size() > static_cast<size_t>(e.size)) break;
    }
    // Reached only when no read failed, so an entry with a read error leaves nothing in the
    // vector.
    out.push_back(std::move(s));
    return std::nullopt;
  };
}

// ---- building archives ----
void put16(std::string& s, size_t at, uint16_t v) {
  // Low byte first, as zip and the gzip trailer store numbers. The two bytes must already exist,
  // because the string is not grown.
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down, so bytes 50 4b 05 06 give 0x06054b50. The cast to unsigned
  // char keeps a byte of 0x80 or more from being sign-extended over the bits above it.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, v & 0xffff);
  put16(s, at + 2, v >> 16);
}

// For a folder the slash alone decides: makeZip then ignores content and mode.
struct ZipItem {
  std::string name;  // a folder ends in "/"
  std::string content;
  uint32_t mode = 0644;
};

// Builds a zip through the real writer. The checks are EXPECT and not ASSERT because ASSERT can be
// used only in functions that return void; an Err tests false when there was no error.
std::string makeZip(const std::vector<ZipItem>& items) {
  MemoryZip out;
  ZipWriter w(out);
  for (const auto& it : items) {
    if (!it.name.empty() && it.name.back() == '/') {
      // The writer takes the folder name without its slash, and the reader later reports it with
      // one.
      EXPECT_FALSE(w.addFolder(it.name.substr(0, it.name.size() - 1), 1700000000));
      continue;
    }
    // Each file is deflated completely before its entry begins. The checksum and size passed to
    // endFile cover the whole content, so they are read after finish.
    ZipDeflater deflate;
    std::string data;
    EXPECT_FALSE(deflate.add(it.content, data));
    EXPECT_FALSE(deflate.finish(data));
    EXPECT_FALSE(w.beginFile(it.name, it.mode, 1700000000));
    EXPECT_FALSE(w.writeDeflated(data));
    EXPECT_FALSE(w.endFile(deflate.crc(), deflate.size()));
  }
  EXPECT_FALSE(w.finish());
  return out.bytes_;
}

// Searches from the back because the end record is the last structure in the file. For a zip
// without a comment it starts 22 bytes before the end.
size_t endRecord(const std::string& zip) { return zip.rfind(std::string("PK\x05\x06", 4)); }
// The end record keeps the offset of the central directory at +16, and the first central record
// starts there. Tests add field offsets to this position to alter one value.
size_t firstRecord(const std::string& zip) { return get32(zip, endRecord(zip) + 16); }

// Makes a tar number field: width - 1 octal digits, padded with zeros on the left, then a NUL. For
// example octal(0644, 8) gives "0000644" and the NUL. Digits that do not fit are dropped from the
// top.
std::string octal(uint64_t v, size_t width) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && v;) {
    s[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  return s + '\0';
}

// Builds one 512-byte ustar header with a valid checksum. size is a parameter of its own, not
// taken from any content, so a test can announce data that it appends separately. Names and links
// are cut at their 100-byte fields.
std::string tarHeader(const std::string& name, char type, uint64_t size, const std::string& link = "",
                      uint32_t mode = 0644) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(&h[100], octal(mode, 8).data(), 8);
  std::memcpy(&h[108], octal(0, 8).data(), 8);
  std::memcpy(&h[116], octal(0, 8).data(), 8);
  std::memcpy(&h[124], octal(size, 12).data(), 12);
  std::memcpy(&h[136], octal(1700000000, 12).data(), 12);
  h[156] = type;
  std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split because "\000" would be read as a single octal escape. In two parts it
  // gives the six bytes of "ustar" with its NUL, followed by the two digits of the version.
  std::memcpy(&h[257], "ustar\0" "00", 8);
  // The checksum is defined over the header with its own field filled with spaces. So this comes
  // after the other fields are set and before the sum, or a reader would reject the header.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  // The eighth byte of the field stays a space.
  std::memcpy(&h[148], octal(sum, 7).data(), 7);
  h[155] = ' ';
  return h;
}

// Tar data fills whole 512-byte blocks. Rounding up takes 5 bytes to 512, leaves 512 as it is, and
// adds no block for empty content.
std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// The header declares the real content length and not the padded one, so the reader can tell data
// from filler.
std::string tarEntry(const std::string& name, char type, const std::string& content = "", uint32_t mode = 0644) {
  return tarHeader(name, type, content.size(), "", mode) + padded(content);
}

// Two blocks of zeros mark the end of a tar archive.
std::string tarEnd() { return std::string(1024, '\0'); }

// Makes one complete gzip member, header and trailer included. Members can be joined by adding the
// strings, which the multi-member case uses.
std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own zlib one.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With at least deflateBound bytes of room, a single deflate call with Z_FINISH can take all the
  // input and end the stream.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts off the unused room. Tests find the trailer by counting back from the end of the string,
  // so no spare zeros may remain.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

Err readTgz(const std::string& bytes, std::vector<Seen>& out) {
  MemorySource src(bytes);
  return readTarGz(src, collect(out));
}

Err readZipBytes(const std::string& bytes, std::vector<Seen>& out) {
  MemorySource src(bytes);
  // A zip is read from its directory at the end, so the reader is given the total size as well as
  // the source.
  return readZip(src, src.size(), collect(out));
}

}  // namespace

TEST(ArchiveRules, SafeArchivePathKeepsRelativeNamesOnly) {
  // The out column is compared only on success, so refused rows leave it empty. Among them, c2 85
  // is the UTF-8 form of the control character U+0085, and ff cannot occur in UTF-8 at all. A name
  // of 255 bytes passes and one of 256 does not.
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"a/b/", "a/b", ""},
      {"./a", "a", ""},
      {"././a", "a", ""},
      {"Кириллица/файл.txt", "Кириллица/файл.txt", ""},
      {"a//b", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"a/./b", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"a/../b", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"../x", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"/etc/passwd", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"C:x", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"a\\x", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"./", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"a\nb", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"a\xc2\x85", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {"bad\xff", "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {std::string(255, 'n'), std::string(255, 'n'), ""},
      {std::string(256, 'n'), "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
      {std::string(4097, 'a'), "", "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path"},
  };
  for (const auto& c : cases) {
    auto r = safeArchivePath(c.in);
    EXPECT_EQ(errorText(r), c.error) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  std::string deep64, deep65;
  // Gives 64 parts joined by 63 slashes, the deepest path accepted. One more part fails with a
  // message of its own, not the general unsafe-path one.
  for (int i = 0; i < 64; ++i) deep64 += (i ? "/d" : "d");
  deep65 = deep64 + "/d";
  EXPECT_TRUE(safeArchivePath(deep64));
  EXPECT_EQ(errorText(safeArchivePath(deep65)), "UNSAFE_ARCHIVE_ENTRY Archive path is too deep");
}

TEST(ArchiveRules, JobNamesFromTheSource) {
  const std::string simple = "INVALID_ARCHIVE_NAME Choose a simple file or folder name up to 255 bytes";
  // An empty given name means that the name is derived from the source path. Extraction cuts a
  // known archive ending whatever its case, and otherwise adds "-extracted". For ".zip" nothing is
  // left after the cut, so the result is "-extracted" alone.
  struct Case {
    std::string action, source, given, out, error;
  } cases[] = {
      {"pack", "/home/u/site", "", "site.zip", ""},
      {"pack", "/home/u/site/", "", "site.zip", ""},
      {"pack", "/home/u/site", "Site.ZIP", "Site.ZIP", ""},
      {"pack", "/home/u/site", "site.tar.gz", "", "INVALID_ARCHIVE_NAME Folder downloads use .zip archives"},
      {"pack", "/", "", "", simple},
      {"extract", "/srv/backup.TGZ", "", "backup", ""},
      {"extract", "/srv/site.tar.gz", "", "site", ""},
      {"extract", "/srv/a.zip", "", "a", ""},
      {"extract", "/srv/notes.txt", "", "notes.txt-extracted", ""},
      {"extract", "/srv/.zip", "", "-extracted", ""},
      {"extract", "/srv/x.zip", "a/b", "", simple},
      {"extract", "/srv/x.zip", "..", "", simple},
      {"extract", "/srv/x.zip", std::string(256, 'n'), "", simple},
  };
  for (const auto& c : cases) {
    auto r = archiveJobName(c.action, c.source, c.given);
    EXPECT_EQ(errorText(r), c.error) << c.source << " " << c.given;
    if (r) {
      EXPECT_EQ(*r, c.out) << c.source;
    }
  }
}

TEST(ArchiveRules, StartUpRemovesOnlyExactPackNames) {
  // The part between the prefix and ".zip" may be anything, even empty, but the prefix must start
  // the name and the lowercase ending must close it.
  EXPECT_TRUE(archiveCacheName(".kestrelvane-archive-1.zip"));
  EXPECT_TRUE(archiveCacheName(".kestrelvane-archive-.zip"));
  EXPECT_FALSE(archiveCacheName(".kestrelvane-archive-1.ZIP"));
  EXPECT_FALSE(archiveCacheName(".kestrelvane-archive-1.zip.tmp"));
  EXPECT_FALSE(archiveCacheName(".kestrelvane-archive.zip"));
  EXPECT_FALSE(archiveCacheName("kestrelvane-archive-1.zip"));
}

TEST(ZipFormat, WriterOutputReadsBackInDirectoryOrder) {
  // Much larger than the 4096-byte buffer in collect, so this entry is put together from many
  // reads.
  const std::string big(300000, 'x');
  const std::string zip = makeZip({{"dir/", ""},
                                   {"dir/run.sh", "#!/bin/sh\n", 0755},
                                   {"Кириллица.txt", "текст", 0600},
                                   {"dir/big", big, 0644},
                                   {"empty", "", 0640}});
  std::vector<Seen> got;
  ASSERT_EQ(errorText(readZipBytes(zip, got)), "");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].name, "dir/");
  EXPECT_TRUE(got[0].folder);
  EXPECT_EQ(got[0].mode, 0755u);
  EXPECT_EQ(got[1].name, "dir/run.sh");
  EXPECT_FALSE(got[1].folder);
  EXPECT_EQ(got[1].mode, 0755u);
  EXPECT_EQ(got[1].content, "#!/bin/sh\n");
  EXPECT_EQ(got[2].name, "Кириллица.txt");
  EXPECT_EQ(got[2].content, "текст");
  EXPECT_EQ(got[3].content, big);
  EXPECT_EQ(got[3].size, 300000);
  EXPECT_EQ(got[4].content, "");
  EXPECT_EQ(got[4].mode, 0640u);
  // The UTF-8 flag only on the name beyond printable ASCII (central records follow the data).
  size_t at = firstRecord(zip);
  for (const auto& s : got) {
    // The field has two bytes, so the upper half of the four that get32 reads is masked off. Bit
    // 0x800 says that the name is UTF-8.
    const uint16_t flags = static_cast<uint16_t>(get32(zip, at + 8) & 0xffff);
    EXPECT_EQ((flags & 0x800) != 0, s.name == "Кириллица.txt") << s.name;
    // A central record is 46 fixed bytes followed by the name, extra field and comment, whose
    // lengths stand at +28, +30 and +32. The sum leads to the next record, in the same order as
    // the entries in got.
    at += 46 + (get32(zip, at + 28) & 0xffff) + (get32(zip, at + 30) & 0xffff) + (get32(zip, at + 32) & 0xffff);
  }
  // 2023-11-14 22:13:20 UTC: date 0x576e, time 0xb1aa.
  EXPECT_EQ(dosTimeUTC(1700000000), 0x576eb1aau);
}

// A zip output that fails a write that would pass `limit` bytes, like the compressed-size bound,
// and notes the pack's budget at every write.
class BoundedZip final : public ZipOutput {
 public:
  BoundedZip(uint64_t limit, const std::atomic<uint64_t>* held) : limit_(limit), held_(held) {}
  Err write(std::string_view bytes) override {
    // Taken before the limit check so that a refused write counts too. held_ may be null when a
    // test does not look at the budget.
    if (held_ != nullptr) peak_ = std::max<uint64_t>(peak_, *held_);
    // A write that does not fit is refused whole, so bytes_ never grows past limit_ through write
    // and holds no part of the failed call.
    if (bytes_.size() + bytes.size() > limit_) return RPCError{"LIMIT", "over", std::nullopt};
    bytes_.append(bytes);
    return std::nullopt;
  }
  Err patch(uint64_t offset, std::string_view bytes) override {
    bytes_.replace(offset, bytes.size(), bytes);
    return std::nullopt;
  }
  std::string bytes_;
  uint64_t peak_ = 0;

 private:
  uint64_t limit_;
  const std::atomic<uint64_t>* held_;
};

// Large incompressible entries given in pieces between small ones and folders, so that later
// entries are deflated before earlier ones; `settle` after every entry but the last, or never.
struct PackCase {
  // Folders end in "/" here too, and packThrough tells them from files by that.
  std::vector<ZipItem> items;
  std::vector<std::string> pieces(const ZipItem& it) const {
    std::vector<std::string> out;
    // Pieces are 256 KiB and the last may be shorter: 400 KiB gives 256 and 144. Empty content
    // gives no piece, so begin is followed directly by end.
    for (size_t at = 0; at < it.content.size(); at += 256 * 1024) out.push_back(it.content.substr(at, 256 * 1024));
    return out;
  }
};

PackCase mixedEntries() {
  // The fixed seed makes every call return the same entries, which lets separate runs be compared
  // byte for byte.
  std::mt19937 rng(11);
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  PackCase c;
  for (int i = 0; i < 8; ++i) {
    c.items.push_back({"d" + std::to_string(i) + "/", ""});
    // Random bytes hardly compress, so these entries keep a thread busy and stay large in the zip.
    // The sizes cycle through 400, 800 and 1200 KiB, giving 2, 4 and 5 pieces.
    c.items.push_back({"d" + std::to_string(i) + "/big", noise((i % 3 + 1) * 400 * 1024), 0600});
    for (int k = 0; k < 20; ++k)
      c.items.push_back({"d" + std::to_string(i) + "/s" + std::to_string(k), std::string(k * 37, 'a' + k), 0644});
    c.items.push_back({"d" + std::to_string(i) + "/empty", "", 0755});
  }
  return c;
}

// Runs the entries through compressors of `threads` threads into `out`; the first failure.
Err packThrough(const PackCase& c, unsigned threads, BoundedZip& out, std::atomic<uint64_t>& held) {
  ZipWriter w(out);
  // The lambda gives the compressors a scope of their own, so they are destroyed on every return,
  // before w.finish() runs and while w still exists.
  Err failure = [&]() -> Err {
    PackCompressors pc(w, held, threads);
    for (const auto& it : c.items) {
      if (it.name.back() == '/') {
        if (auto err = pc.folder(it.name.substr(0, it.name.size() - 1), 1700000000)) return err;
        continue;
      }
      if (auto err = pc.begin(it.name, it.mode, 1700000000)) return err;
      for (auto& p : c.pieces(it))
        if (auto err = pc.add(p)) return err;
      if (auto err = pc.end()) return err;
    }
    // Puts out what is still waiting. The directory written by finish must come after the last
    // entry's data.
    return pc.settle();
  }();
  // After a failure the directory is not written, so the output ends where the entries stopped.
  if (failure) return failure;
  return w.finish();
}

TEST(PackCompressors, EntriesGoIntoTheZipInTheOrderGivenWhateverFinishesFirst) {
  const PackCase c = mixedEntries();
  std::atomic<uint64_t> held{0};
  // The run with zero threads is the reference. It has no limit and does not record the budget.
  BoundedZip serial(UINT64_MAX, nullptr);
  ASSERT_EQ(errorText(packThrough(c, 0, serial, held)), "");
  for (unsigned threads : {1u, 4u}) {
    BoundedZip out(UINT64_MAX, &held);
    ASSERT_EQ(errorText(packThrough(c, threads, out, held)), "") << threads;
    EXPECT_EQ(out.bytes_, serial.bytes_) << threads << " threads: the same zip as the job's thread alone";
    // At most the budget and one piece beyond it, deflate's overhead aside.
    EXPECT_LE(out.peak_, PackCompressors::kMaxBytes + 256 * 1024 + 64 * 1024) << threads;
    // Everything charged to the budget must be given back by the end of a run, since the same
    // counter serves the next one.
    EXPECT_EQ(held.load(), 0u) << threads;
  }
  std::vector<Seen> got;
  ASSERT_EQ(errorText(readZipBytes(serial.bytes_, got)), "");
  ASSERT_EQ(got.size(), c.items.size());
  // Names compare directly because both the items and the reader keep the slash on folders.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, c.items[i].name);
    EXPECT_EQ(got[i].content, c.items[i].content) << got[i].name;
  }
}

// A write that fails part of the way, with four threads busy: that failure is the result, the
// entries before it are whole in the zip and nothing after it is written.
TEST(PackCompressors, TheFirstFailureInEntryOrderStopsTheWrites) {
  const PackCase c = mixedEntries();
  std::atomic<uint64_t> held{0};
  BoundedZip whole(UINT64_MAX, nullptr);
  ASSERT_EQ(errorText(packThrough(c, 0, whole, held)), "");
  // The limits fail at different stages: before the first header is complete, inside the data of
  // "d0/big", in the middle of the entries, and in the directory. The last holds because the end
  // record takes 22 bytes, so 30 bytes short falls in the central record before it.
  for (uint64_t limit : {uint64_t{10}, uint64_t{5000}, uint64_t{3 << 20}, whole.bytes_.size() - 30}) {
    // Thread timing differs from run to run, so each limit is tried several times.
    for (int round = 0; round < 3; ++round) {
      BoundedZip threaded(limit, nullptr);
      EXPECT_EQ(errorText(packThrough(c, 4, threaded, held)), "LIMIT over") << limit;
      EXPECT_LE(threaded.bytes_.size(), limit);
      // Whole entries up to the failing one: every byte as in the complete zip but for the
      // failing entry's header, whose sizes are never filled in.
      const size_t local = threaded.bytes_.rfind(std::string("PK\x03\x04", 4));
      if (local == std::string::npos) continue;  // not even the first header fitted
      // Everything before the last local header is compared, which leaves out the entry that may
      // have been cut short.
      EXPECT_EQ(threaded.bytes_.substr(0, local), whole.bytes_.substr(0, local)) << limit;
      EXPECT_EQ(held.load(), 0u);
    }
  }
}

// An entry still being given when the walk fails: settle writes its header and what deflate gave
// out of its content so far, like a writer that deflated every piece at once.
TEST(PackCompressors, SettleWritesAnOpenEntryAsFarAsItWasGiven) {
  std::atomic<uint64_t> held{0};
  std::string expected;
  // Zero threads must come first, because that round sets the expected bytes the threaded round is
  // compared with.
  for (unsigned threads : {0u, 4u}) {
    BoundedZip out(UINT64_MAX, nullptr);
    ZipWriter w(out);
    PackCompressors pc(w, held, threads);
    ASSERT_EQ(errorText(pc.begin("first", 0644, 1700000000)), "");
    ASSERT_EQ(errorText(pc.add(std::string(100000, 'x'))), "");
    ASSERT_EQ(errorText(pc.end()), "");
    ASSERT_EQ(errorText(pc.begin("open", 0644, 1700000000)), "");
    // Seeded again in each round so that both compress the same noise.
    std::mt19937 rng(3);
    std::string noise(600000, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng());
    ASSERT_EQ(errorText(pc.add(noise)), "");
    // Called without end for the second entry, which is therefore still open.
    ASSERT_EQ(errorText(pc.settle()), "");
    EXPECT_NE(out.bytes_.find("open"), std::string::npos) << threads;
    // The 100000 repeated bytes shrink to almost nothing, so this size can come only from the open
    // entry. The bound is below 600000 because deflate may hold back input until it is finished.
    EXPECT_GT(out.bytes_.size(), 500000u) << threads << ": the open entry's data so far";
    if (threads == 0) expected = out.bytes_;
    EXPECT_EQ(out.bytes_, expected) << threads;
  }
}

TEST(ZipFormat, EndRecordBounds) {
  const std::string zip = makeZip({{"a", "1"}});
  std::vector<Seen> got;
  std::string commented = zip;
  // The comment length at +20 is two bytes wide, so 65535 is the longest comment there can be. It
  // must match the bytes appended next, as the record has to end where the file does.
  put16(commented, endRecord(commented) + 20, 65535);
  commented += std::string(65535, 'c');
  EXPECT_EQ(errorText(readZipBytes(commented, got)), "");
  EXPECT_EQ(got.size(), 1u);

  struct Case {
    std::string bytes, error;
  } cases[] = {
      {zip + "x", "INVALID_ARCHIVE Invalid ZIP directory"},
      {"PK", "INVALID_ARCHIVE Invalid ZIP directory"},
      {commented + "x", "INVALID_ARCHIVE Invalid ZIP directory"},
  };
  for (auto& c : cases) EXPECT_EQ(errorText(readZipBytes(c.bytes, got)), c.error);

  const std::string bounds = "ARCHIVE_ENTRIES ZIP directory exceeds supported bounds or uses multiple disks";
  for (size_t field : {4u, 6u, 8u}) {
    std::string split = zip;
    // Fields +4 and +6 hold disk numbers, where 1 means a second disk. At +8 a count of 2
    // contradicts the total of 1.
    put16(split, endRecord(split) + field, field == 8 ? 2 : 1);  // +8: this disk's records, 1 in all
    EXPECT_EQ(errorText(readZipBytes(split, got)), bounds) << field;
  }
  std::string zip64 = zip;
  // An offset of 0xffffffff is the marker that sends a reader to a ZIP64 record.
  put32(zip64, endRecord(zip64) + 16, 0xffffffff);
  EXPECT_EQ(errorText(readZipBytes(zip64, got)), bounds);
}

TEST(ZipFormat, HostileRecordsAreRefused) {
  const std::string zip = makeZip({{"a", "hello"}});
  const size_t rec = firstRecord(zip);
  // Changes one field in a fresh copy, so each case differs from the valid zip in a single place.
  // The local header keeps its original values when rec is the base.
  auto with = [&](size_t at, uint32_t v, int width) {
    std::string z = zip;
    width == 2 ? put16(z, at, static_cast<uint16_t>(v)) : put32(z, at, v);
    return z;
  };
  // The Unix mode sits in the upper half of the attributes at +38, so a symlink with mode 0777
  // becomes 0xa1ff0000. The size 0x40000001 is one byte over 1 GiB. The wrong checksum at +16
  // shows up only by reading the data.
  struct Case {
    const char* what;
    std::string bytes, error;
  } cases[] = {
      {"encrypted", with(rec + 8, 1, 2), "ARCHIVE_ENCRYPTED Encrypted archives are not supported"},
      {"symlink", with(rec + 38, uint32_t{S_IFLNK | 0777} << 16, 4),
       "UNSAFE_ARCHIVE_ENTRY Links and special files are not extracted"},
      {"fifo", with(rec + 38, uint32_t{S_IFIFO | 0644} << 16, 4),
       "UNSAFE_ARCHIVE_ENTRY Links and special files are not extracted"},
      {"huge", with(rec + 24, 0x40000001, 4), "ARCHIVE_TOO_LARGE Expanded archive content exceeds 1 GiB"},
      {"bzip2", with(rec + 10, 12, 2), "INVALID_ARCHIVE Cannot read an archive entry"},
      {"no local header", with(rec + 42, 7, 4), "INVALID_ARCHIVE Cannot read an archive entry"},
      {"bad crc", with(rec + 16, 0x12345678, 4), "PLAIN zip: checksum error"},
      {"directory beyond", with(endRecord(zip) + 10, 2, 2),
       "ARCHIVE_ENTRIES ZIP directory exceeds supported bounds or uses multiple disks"},
  };
  for (auto& c : cases) {
    std::vector<Seen> got;
    EXPECT_EQ(errorText(readZipBytes(c.bytes, got)), c.error) << c.what;
  }
  // A shorter declared size: the reader hands on what the data holds, the caller compares.
  std::vector<Seen> got;
  EXPECT_EQ(errorText(readZipBytes(with(rec + 24, 3, 4), got)), "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, 3);
  // collect stops once it has more than the declared 3 bytes, and the read itself reports no
  // error.
  EXPECT_GT(got[0].content.size(), 3u);
}

TEST(TarGzFormat, EntriesModesAndMembers) {
  // Type '0' and the older '\0' both mean a regular file, and '5' a folder.
  const std::string tar = tarEntry("top/", '5', "", 0755) + tarEntry("top/run.sh", '0', "#!/bin/sh\n", 0755) +
                          tarEntry("top/notes", '\0', "notes", 0600) + tarEnd();
  // The second form cuts the tar after 1024 bytes: the folder's header and that of "top/run.sh".
  // The script's content thus starts in the next gzip member, and the reader must carry on across
  // the border.
  for (const std::string& bytes : {gzip(tar), gzip(tar.substr(0, 1024)) + gzip(tar.substr(1024))}) {
    std::vector<Seen> got;
    ASSERT_EQ(errorText(readTgz(bytes, got)), "");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].folder);
    EXPECT_EQ(got[1].name, "top/run.sh");
    EXPECT_EQ(got[1].mode & 0777, 0755u);
    EXPECT_EQ(got[1].content, "#!/bin/sh\n");
    EXPECT_EQ(got[2].content, "notes");
  }
}

TEST(TarGzFormat, ExtendedHeadersApplyToTheNextEntry) {
  const std::string name = "Кириллица/файл";
  auto paxRecord = [](const std::string& key, const std::string& value) {
    const size_t body = key.size() + value.size() + 3;  // " ", "=" and "\n"
    // The length at the start of a pax record counts its own digits, so it is raised until it
    // fits. For "path" and the 27-byte name, body is 34. 35 fails because 34 + 2 is 36, and 36
    // fits.
    size_t len = body + 1;
    while (std::to_string(len).size() + body != len) ++len;
    return std::to_string(len) + " " + key + "=" + value + "\n";
  };
  const std::string record = paxRecord("path", name);
  const std::string global = paxRecord("comment", "kv-test");
  const std::string tar = tarEntry("pax_global_header", 'g', global) + tarEntry("PaxHeader/f", 'x', record) +
                          tarEntry("ascii-name", '0', "x") + tarEnd();
  std::vector<Seen> got;
  ASSERT_EQ(errorText(readTgz(gzip(tar), got)), "");
  // The two extended headers are not handed to the sink. Their effect shows in the name, which
  // replaces "ascii-name".
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, name);
}

TEST(TarGzFormat, HostileStreamsAreRefused) {
  const std::string files = tarEntry("a", '0', "hello");
  const std::string good = gzip(files + tarEnd());
  auto withTrailer = [&](size_t from, uint32_t v) {
    std::string z = good;
    // The gzip trailer is the last eight bytes: the checksum 8 from the end and the uncompressed
    // length 4 from the end.
    put32(z, z.size() - from, v);
    return z;
  };
  const std::string trailer = "INVALID_ARCHIVE Invalid compressed archive trailer";
  const std::string links = "UNSAFE_ARCHIVE_ENTRY Links and special files are not extracted";
  // The long name takes 2 MiB, an exact number of 512-byte blocks, so it needs no padding.
  std::string longName = tarHeader("././@LongLink", 'L', 2 << 20) + std::string(2 << 20, 'n') + files + tarEnd();
  // Flipping one bit of the real checksum makes sure that it is wrong. The stray byte 1f is how a
  // gzip member begins, but one byte is no member. The link and device entries have size 0, so
  // they are refused by type and not for their data.
  struct Case {
    const char* what;
    std::string bytes, error;
  } cases[] = {
      {"wrong crc", withTrailer(8, get32(good, good.size() - 8) ^ 1), trailer},
      {"wrong length", withTrailer(4, 7), trailer},
      {"junk after", good + "junk", trailer},
      {"one stray byte", good + "\x1f", trailer},
      {"a megabyte after the end", gzip(files + tarEnd() + std::string(1 << 20, '\0')), trailer},
      {"not gzip", files, "INVALID_ARCHIVE Cannot read the compressed archive"},
      {"empty", "", "INVALID_ARCHIVE Cannot read the compressed archive"},
      {"symlink", gzip(tarHeader("l", '2', 0, "/etc") + tarEnd()), links},
      {"hard link", gzip(tarHeader("h", '1', 0, "a") + tarEnd()), links},
      {"device", gzip(tarHeader("d", '3', 0) + tarEnd()), links},
      {"fifo", gzip(tarHeader("p", '6', 0) + tarEnd()), links},
      {"long name over 1 MiB", gzip(longName), "INVALID_ARCHIVE Cannot read the TAR archive"},
      {"garbage tar", gzip(std::string(1024, 'g')), "INVALID_ARCHIVE Cannot read the TAR archive"},
  };
  for (auto& c : cases) {
    std::vector<Seen> got;
    EXPECT_EQ(errorText(readTgz(c.bytes, got)), c.error) << c.what;
  }
  std::vector<Seen> got;
  // Zeros after the end of the tar are accepted up to a point: 512 KiB pass here, while the 1 MiB
  // in the table is refused.
  EXPECT_EQ(errorText(readTgz(gzip(files + tarEnd() + std::string(512 * 1024, '\0')), got)), "");
}

TEST(TarGzFormat, HeaderCountIncludesEveryReturnedHeader) {
  std::string tar;
  // Folder entries have no data, so each header is a complete entry and the tar holds one more
  // than the allowed 10,000.
  for (int i = 0; i < 10001; ++i) tar += tarHeader("d" + std::to_string(i) + "/", '5', 0);
  std::vector<Seen> got;
  EXPECT_EQ(errorText(readTgz(gzip(tar + tarEnd()), got)),
            "ARCHIVE_ENTRIES Archive supports up to 10,000 entries including metadata");
  // The count is checked as the headers come in, so the entries before the one over the limit have
  // already reached the sink.
  EXPECT_EQ(got.size(), 10000u);
}
