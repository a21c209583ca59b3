// A known_hosts file: the input is its text. The file is read whole and line by line (the two must
// agree), and every entry is matched against dialled names and its host field against itself
// (fuzzed text on both sides of the wildcard match).
#include "fuzz_target.hpp"
#include "src/known_hosts.hpp"
#include "src/ssh_keys.hpp"

#include <string>

namespace {

const std::string kPath = "/home/u/.local/share/com.harrowmerle.kestrelvane/known_hosts";

void matchEntry(const kv::KnownHostLine& e) {
  static const std::string names[] = {kv::knownHostsEntry("example.com", 22), kv::knownHostsEntry("git.example.org", 2222),
                                      kv::knownHostsEntry("127.0.0.1", 22), kv::knownHostsEntry("::1", 2222)};
  kvfuzz::check(!e.hosts.empty(), "an entry names hosts");
  kvfuzz::check(e.keyType.empty() == e.blob.empty(), "an entry has a key type and a blob, or neither (SSH-1)");
  kvfuzz::check(e.blob.empty() || kv::keyTypeOfBlob(e.blob) == e.keyType, "an entry's blob carries its key type");
  for (const auto& name : names) (void)kv::hostFieldMatches(e.hosts, name);
  (void)kv::hostFieldMatches(e.hosts, e.hosts);
  (void)kv::matchWildcard(e.hosts, e.hosts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kvfuzz::text(data, size);
  const auto file = kv::parseKnownHosts(text, kPath);
  size_t entries = 0;
  bool wellFormed = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    auto line = kv::parseKnownHostsLine(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line) {
      kvfuzz::check(!line.error().text().empty(), "a damaged line says why");
      wellFormed = false;
      continue;
    }
    if (!*line) continue;
    ++entries;
    matchEntry(**line);
  }
  kvfuzz::check(file.ok() == wellFormed, "the file reads when every line does");
  if (file) {
    kvfuzz::check(file->size() == entries, "the file has the entries of its lines");
  } else {
    kvfuzz::check(file.error().text().find(kPath) != std::string::npos, "a damaged file's error names it");
  }
  return 0;
}
