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
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // suffix.
  return s.size() >= suffix.size() && equalFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// The text after the last "/", trailing slashes ignored; "." for an empty path, "/" for the root.
std::string lastElement(std::string_view path) {
  // An empty path has to leave here; the loop below keeps one character, so "///" shrinks to "/"
  // and "/srv/data//" yields "data".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceAt(s, i);
    // A zero length marks an invalid sequence, and going on with it would leave `i` standing
    // still.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

constexpr std::string_view kUnsafePath = "Archive contains an unsafe path";

enum class PathFault { None, Unsafe, TooDeep };

RPCError tooDeep() { return {code::UNSAFE_ARCHIVE_ENTRY, "Archive path is too deep", std::nullopt}; }

// The entry path rule; `clean` gets the accepted form.
PathFault checkArchivePath(std::string_view path, std::string& clean) {
  while (path.substr(0, 2) == "./") path.remove_prefix(2);
  // The empty test must precede `front()`, since stripping "./" can leave nothing. It also runs
  // after the stripping, so ".//etc" is refused as the absolute "/etc".
  if (path.empty() || path.size() > kMaxArchivePathBytes || !validUTF8(path) || path.front() == '/' ||
      path.find('\\') != std::string_view::npos || hasControl(path))
    return PathFault::Unsafe;
  // Only one slash goes: "a//" becomes "a/", whose empty last element is refused below.
  if (path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> elements;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    elements.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // Counting while splitting bounds the vector, and it settles depth before any element is
    // checked: a path that is too deep and also holds ".." is reported as too deep.
    if (elements.size() > kMaxArchivePathElements) return PathFault::TooDeep;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::string_view e : elements)
    if (e.empty() || e == "." || e == ".." || e.size() > kMaxArchiveElementBytes ||
        e.find(':') != std::string_view::npos)
      return PathFault::Unsafe;
  clean = std::string(path);
  return PathFault::None;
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
      // At most one ending is removed: "site.tar.gz" gives "site", "a.zip.tgz" gives "a.zip". A
      // source named just ".zip" is left empty and becomes "-extracted", while "logs" becomes
      // "logs-extracted".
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
  // Derived names pass through the same check as given ones, because a remote path's last element
  // or an added ending can break the rule too.
  if (uploadName(name))
    return RPCError{code::INVALID_ARCHIVE_NAME, "Choose a simple file or folder name up to 255 bytes", std::nullopt};
  if (action == "pack" && !endsWithFold(name, ".zip"))
    return RPCError{code::INVALID_ARCHIVE_NAME, "Folder downloads use .zip archives", std::nullopt};
  return name;
}

Result<std::string> safeArchivePath(std::string_view path) {
  std::string clean;
  switch (checkArchivePath(path, clean)) {
    case PathFault::None: return clean;
    case PathFault::Unsafe: return RPCError{code::UNSAFE_ARCHIVE_ENTRY, std::string(kUnsafePath), std::nullopt};
    case PathFault::TooDeep: break;
  }
  return tooDeep();
}

Err safePackPath(std::string_view path) {
  std::string clean;
  const PathFault fault = checkArchivePath(path, clean);
  if (fault == PathFault::TooDeep) return tooDeep();
  // A path that needed cleaning, such as "./a" or "a/", has no fault but differs from `clean`, so
  // it falls through to the refusal.
  if (fault == PathFault::None && clean == path) return std::nullopt;
  // At most the longest path the rule accepts is shown, cut at a character's start.
  std::string_view shown = path;
  if (shown.size() > kMaxArchivePathBytes) {
    // Index `cut` is in range because `shown` is longer than the limit. Stepping back over
    // continuation bytes drops a split character whole: one of three bytes starting at 4,095 moves
    // the cut from 4,096 to 4,095.
    size_t cut = kMaxArchivePathBytes;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut);
  }
  std::string message = std::string(kUnsafePath) + ": " + visibleBytes(shown);
  if (shown.size() < path.size()) message += "…";
  return RPCError{code::UNSAFE_ARCHIVE_ENTRY, std::move(message), std::nullopt};
}

// Unlike the ".zip" test for job names, both comparisons here are case-sensitive.
bool archiveCacheName(std::string_view name) {
  return name.size() >= kArchiveCachePrefix.size() && name.substr(0, kArchiveCachePrefix.size()) == kArchiveCachePrefix &&
         name.size() >= kArchiveCacheSuffix.size() &&
         name.substr(name.size() - kArchiveCacheSuffix.size()) == kArchiveCacheSuffix;
}

}  // namespace kv
