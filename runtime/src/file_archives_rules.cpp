// The name and path rules of archive jobs.
#include "src/file_archives_rules.hpp"

#include "base/text.hpp"
#include "base/utf8_sequence.hpp"
#include "src/file_archive_job.hpp"
#include "src/upload.hpp"
#include "src/vocabulary.hpp"

#include <vector>

namespace kv {
namespace {

// Case-insensitive (ASCII) suffix test.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// The text after the last "/", trailing slashes ignored; "." for an empty path, "/" for the root.
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<std::string> archiveJobName(const std::string& action, const std::string& source, const std::string& given) {
  std::string name = given;
  if (name.empty()) {
    const std::string last = lastElement(source);
    if (action == "pack") {
      name = last + ".zip";
    } else {
      name = last;
      bool stripped = false;
      for (std::string_view ending : {".tar.gz", ".tgz", ".zip"}) {
        if (endsWithFold(name, ending)) {
          name.resize(name.size() - ending.size());
          stripped = true;
          break;
        }
      }
      if (!stripped || name.empty()) name += "-extracted";
    }
  }
  if (uploadName(name))
    return RPCError{code::INVALID_ARCHIVE_NAME, "Choose a simple file or folder name up to 255 bytes", std::nullopt};
  if (action == "pack" && !endsWithFold(name, ".zip"))
    return RPCError{code::INVALID_ARCHIVE_NAME, "Folder downloads use .zip archives", std::nullopt};
  return name;
}

Result<std::string> safeArchivePath(std::string_view path) {
  const RPCError unsafe{code::UNSAFE_ARCHIVE_ENTRY, "Archive contains an unsafe path", std::nullopt};
  while (path.substr(0, 2) == "./") path.remove_prefix(2);
  if (path.empty() || path.size() > kMaxArchivePathBytes || !validUTF8(path) || path.front() == '/' ||
      path.find('\\') != std::string_view::npos || hasControl(path))
    return unsafe;
  if (path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> elements;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    elements.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (elements.size() > kMaxArchivePathElements)
      return RPCError{code::UNSAFE_ARCHIVE_ENTRY, "Archive path is too deep", std::nullopt};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::string_view e : elements)
    if (e.empty() || e == "." || e == ".." || e.size() > kMaxArchiveElementBytes ||
        e.find(':') != std::string_view::npos)
      return unsafe;
  return std::string(path);
}

bool archiveCacheName(std::string_view name) {
  return name.size() >= kArchiveCachePrefix.size() && name.substr(0, kArchiveCachePrefix.size()) == kArchiveCachePrefix &&
         name.size() >= kArchiveCacheSuffix.size() &&
         name.substr(name.size() - kArchiveCacheSuffix.size()) == kArchiveCacheSuffix;
}

}  // namespace kv
