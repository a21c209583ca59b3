// The start-up clean-up of the archive jobs' zips in the data folder.
#pragma once

#include "base/errors.hpp"

#include <string>

namespace kv {

// At start-up: removes the zips of packs that an earlier run left in the data folder; its error
// stops start-up.
Err cleanupArchiveCache(const std::string& dataDir);

}  // namespace kv
