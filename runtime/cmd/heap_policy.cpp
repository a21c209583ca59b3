// The heap policy of the programs that move file chunks or large replies: the runtime, the MCP
// server, the desktop program and its test driver. It is linked into those executables, not into a
// library, so that it applies there.
//
// A transfer request allocates a few buffers of 256 KiB to 1 MiB (the request body, the chunk, its
// base64 text, the reply) on a fresh thread. glibc would map each one freshly and unmap it when
// freed, or trim the freed heap top back to the kernel, so every request paid the page faults of
// about 2 MiB of new memory again: on a virtual machine that was more than half of the runtime's
// processor time per chunk. Keeping such buffers in the heap lets the next request reuse the pages.
// The MCP server paid the same for every tool call: half its processor time went to handing the
// freed reply buffers back (a trim is a TLB shoot-down on every core of a virtual machine).
#include <malloc.h>

namespace {

// Blocks up to this size come from the heap instead of a mapping of their own. It is as high as
// glibc's own sliding threshold may rise: a lower fixed value would map the 20–30 MiB text of a full
// projects.json afresh on every save (its page faults doubled a save's time).
constexpr int kMmapThresholdBytes = 32 << 20;
// Free memory at the top of a heap is given back to the kernel only beyond this (glibc's sliding
// rule keeps twice the threshold).
constexpr int kTrimThresholdBytes = 64 << 20;

// Runs before main, while the process still has one thread.
[[maybe_unused]] const bool kHeapPolicySet = [] {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  return true;
}();

}  // namespace
