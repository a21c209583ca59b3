/*
 * Deletes files that an interrupted run left in the data folder and its keys subfolder, choosing
 * them by name pattern, type and owner. Temporaries go on their name alone, so this must run
 * before any save starts. Generated keys go only if neither their name nor their file identity
 * appears in the references, so an incomplete list would cost a key still in use.
 */
#include "src/leftovers.hpp"

#include "base/text.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

namespace kv {
namespace {

bool allOf(std::string_view s, bool (*accept)(char)) { return std::all_of(s.begin(), s.end(), accept); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasDigitsAfter(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view digits = name.substr(prefix.size());
  return !digits.empty() && digits.size() <= 20 && allOf(digits, isDigit);
}

// Regular files of the user's in `dir` whose names pass `match`.
std::vector<std::pair<std::string, struct stat>> ownFiles(const std::string& dir, bool (*match)(std::string_view)) {
  // The list is complete before the caller unlinks anything, so the folder does not change while
  // it is being read.
  std::vector<std::pair<std::string, struct stat>> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (!match(e->d_name)) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st {};
    // lstat judges a symlink itself, so a link with a matching name is skipped.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) out.emplace_back(path, st);
  }
  closedir(d);
  return out;
}

}  // namespace

bool isTemporaryName(std::string_view name) {
  return hasDigitsAfter(name, ".catalog-") || hasDigitsAfter(name, ".retired-");
}

bool isGeneratedKeyName(std::string_view name) {
  constexpr std::string_view prefix = "key_";
  return name.size() == prefix.size() + 24 && name.substr(0, prefix.size()) == prefix &&
         lowerHex(name.substr(prefix.size()));
}

std::vector<std::string> removeLeftovers(const std::string& dataDir, const LeftoverRefs& refs) {
  std::vector<std::string> removed;
  auto remove = [&](const std::string& path) {
    if (unlink(path.c_str()) == 0) removed.push_back(path);
  };
  for (const auto& [path, st] : ownFiles(dataDir, isTemporaryName)) remove(path);

  std::set<std::string_view> named(refs.keyIDs.begin(), refs.keyIDs.end());
  std::set<std::pair<dev_t, ino_t>> reached;
  for (const auto& p : refs.keyPaths) {
    struct stat st {};
    // stat follows links, so a key reached through a symlink or another hard link is kept. A path
    // that cannot be resolved protects nothing.
    if (!p.empty() && stat(p.c_str(), &st) == 0) reached.insert({st.st_dev, st.st_ino});
  }
  const std::string keysDir = dataDir + "/keys";
  for (const auto& [path, st] : ownFiles(keysDir, isGeneratedKeyName)) {
    // Drops the folder and its slash, leaving the bare file name to compare with the key ids.
    std::string_view name = std::string_view(path).substr(keysDir.size() + 1);
    if (named.count(name) || reached.count({st.st_dev, st.st_ino})) continue;
    remove(path);
  }
  return removed;
}

}  // namespace kv
