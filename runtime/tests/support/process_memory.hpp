// What another process holds in memory: for the tests that check that no secret is left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kvtest {

// How often any of `needles` occurs in the readable memory of process `pid` (every readable
// mapping; the test runs as root). SIZE_MAX when the memory cannot be opened.
size_t countInMemory(pid_t pid, const std::vector<std::string>& needles);

}  // namespace kvtest
