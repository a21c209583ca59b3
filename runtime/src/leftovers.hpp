// What a run that was killed leaves in the data folder, and its removal at the next start.
//
// A save writes a ".catalog-<n>" temporary before it renames it into place, a removal renames
// its file to ".retired-<n>" before it unlinks it, and key.generate writes "keys/<key id>"
// before the catalogue names the key. A kill between the steps leaves the first part behind;
// none of it was ever acknowledged to a client. Only these names of the runtime's own making
// are removed, and only regular files of the user's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct LeftoverRefs {
  std::vector<std::string> keyIDs;    // every key of the catalogue
  std::vector<std::string> keyPaths;  // key files the catalogue points at (keys and connections)
};

// Removes the temporaries of the data folder and the generated key files that no key id names
// and no key path reaches (compared by file identity); returns the paths removed. A file that
// cannot be removed is left, silently: this runs at start-up, which it must not stop.
std::vector<std::string> removeLeftovers(const std::string& dataDir, const LeftoverRefs& refs);

// The name rules, exposed for tests.
bool isTemporaryName(std::string_view name);     // ".catalog-" or ".retired-" and 1–20 digits
bool isGeneratedKeyName(std::string_view name);  // "key_" and 24 lowercase hex digits

}  // namespace kv
