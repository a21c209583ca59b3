// Records the seed inputs of the SFTP targets from OpenSSH's sftp-server: runs the sftp_client
// target's conversation against a real server in a scratch folder and writes what the server sent
// as the sftp_client seed, its VERSION packet as the sftp_version seed and one packet of each
// reply kind (each STATUS code, each count of NAME entries) as sftp_reply seeds.
//   kv_fuzz_record_sftp_seeds CORPUS_ROOT     (normally fuzz/corpus)
#include "sftp_session.hpp"
#include "src/sftp_wire.hpp"
#include "support/sftp_local.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// Passes everything through and keeps a copy of what the server sent.
class TeeStream final : public kv::ByteStream {
 public:
  explicit TeeStream(std::shared_ptr<kv::ByteStream> inner) : inner_(std::move(inner)) {}
  kv::Result<size_t> read(char* buf, size_t n, kv::Deadline d) override {
    auto r = inner_->read(buf, n, d);
    // Only the *r bytes that arrived are copied, since a read may fill less than n; a failed read
    // adds nothing.
    if (r) received.append(buf, *r);
    return r;
  }
  kv::Err write(std::string_view data, kv::Deadline d) override { return inner_->write(data, d); }
  void close() override { inner_->close(); }
  // The raw stream in arrival order, length fields included; main splits it into packets after the
  // session.
  std::string received;

 private:
  std::shared_ptr<kv::ByteStream> inner_;
};

// Creates missing parent folders first, because opening the file would not; an existing seed of
// the same name is overwritten.
void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::printf("%s (%zu bytes)\n", p.c_str(), bytes.size());
}

// Gives a packet its seed name the first time that name comes up, and an empty string for a repeat
// or a packet that does not parse. The caller writes no file for an empty name, so seen must be
// the same map for the whole stream.
std::string replyName(std::string_view packet, std::map<std::string, int>& seen) {
  namespace sftp = kv::sftp;
  uint8_t type = 0;
  uint32_t id = 0;
  if (!sftp::peekHeader(packet, type, id)) return "";
  std::string name;
  switch (type) {
    case sftp::kStatus: {
      sftp::Reply r;
      // parseReply returns an error when it fails, so a true result means refusal. A data limit of
      // 0 is enough here because a STATUS or NAME packet carries no DATA.
      if (sftp::parseReply(std::string(packet), 0, r)) return "";
      name = "status-" + std::to_string(r.status);
      break;
    }
    case sftp::kHandle: name = "handle"; break;
    case sftp::kData: name = "data"; break;
    case sftp::kName: {
      sftp::Reply r;
      if (sftp::parseReply(std::string(packet), 0, r)) return "";
      name = "name-" + std::to_string(r.names.size()) + "-entries";
      break;
    }
    case sftp::kAttrs: name = "attrs"; break;
    case sftp::kExtendedReply: name = "extended-reply"; break;
    default: name = "type-" + std::to_string(type);
  }
  // operator[] starts a new name at 0, so the first packet counts to 1 and is kept; a second
  // "status-0" counts to 2 and is dropped.
  return ++seen[name] == 1 ? name : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  if (!kvtest::LocalSftpServer::available()) {
    std::fprintf(stderr, "no %s on this machine\n", kvtest::kSftpServerPath);
    return 1;
  }
  std::string scratchTemplate = (fs::temp_directory_path() / "kv-sftp-seeds-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the path is taken from the string
  // only afterwards.
  if (!mkdtemp(scratchTemplate.data())) return 1;
  const fs::path scratch = scratchTemplate;
  std::ofstream(scratch / kvfuzz::kSessionFile) << "The quick brown fox jumps over the lazy dog.\n"
                                                   "A second line, so that the file is not one read.\n";
  // The link target is a bare file name, which resolves beside the link and so stays inside the
  // scratch folder.
  fs::create_symlink(kvfuzz::kSessionFile, scratch / kvfuzz::kSessionLink);

  // Declared outside the block so that it outlives the server, whose scope ends before its folder
  // is deleted.
  std::string received;
  {
    kvtest::LocalSftpServer server(scratch.string());
    if (!server.ok()) {
      std::fprintf(stderr, "cannot start %s\n", kvtest::kSftpServerPath);
      return 1;
    }
    auto tee = std::make_shared<TeeStream>(server.stream());
    kvfuzz::runSftpSession(tee);
    received = tee->received;
  }
  fs::remove_all(scratch);

  writeFile(root / "sftp_client" / "openssh-session", received);
  std::map<std::string, int> seen;
  bool first = true;
  for (size_t pos = 0; pos + 4 <= received.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(received.data() + pos);
    // The length is big-endian and excludes its own four bytes: 00 00 01 02 gives 258, and pos
    // then moves on by 262.
    const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    // A last packet that was cut short ends the split.
    if (pos + 4 + len > received.size()) break;
    const std::string_view packet(received.data() + pos + 4, len);
    pos += 4 + len;
    // The server's first packet is its VERSION, which has no request id, so it must not reach
    // replyName.
    if (first) {
      writeFile(root / "sftp_version" / "openssh", packet);
      first = false;
      continue;
    }
    if (auto name = replyName(packet, seen); !name.empty()) writeFile(root / "sftp_reply" / ("openssh-" + name), packet);
  }
  return 0;
}
