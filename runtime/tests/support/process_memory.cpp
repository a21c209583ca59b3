/*
 * Counts byte strings in another process's memory by walking the mappings listed in its /proc maps
 * file and reading the readable ones through /proc mem at the same addresses.
 */
#include "support/process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>

namespace kvtest {

size_t countInMemory(pid_t pid, const std::vector<std::string>& needles) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return SIZE_MAX;
  size_t found = 0;
  std::string region;
  for (std::string line; std::getline(maps, line);) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[0] != 'r') continue;
    // These two are pages the kernel supplies, not data the process wrote.
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    region.resize(end - begin);
    ssize_t n = pread(mem, region.data(), region.size(), static_cast<off_t>(begin));
    if (n <= 0) continue;
    std::string_view view(region.data(), static_cast<size_t>(n));
    // Stepping by one byte counts overlapping hits, so "aa" in "aaaa" gives 3; a string spanning
    // two mappings is not found.
    for (const auto& needle : needles)
      for (size_t at = view.find(needle); at != std::string_view::npos; at = view.find(needle, at + 1)) ++found;
  }
  close(mem);
  return found;
}

}  // namespace kvtest
