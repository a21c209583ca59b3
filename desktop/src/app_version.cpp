// The versions the build sets: only this file sees them, so a build of another version compiles
// nothing else again.
#include "desktop/src/runtime_service.hpp"

namespace kv::desktop {

const char* const kDesktopVersion = KV_DESKTOP_VERSION;
const char* const kBundledRuntimeVersion = KV_RUNTIME_VERSION;

}  // namespace kv::desktop
