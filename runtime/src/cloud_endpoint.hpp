// The cloud service's address of this build, and the test hooks that may replace it.
#pragma once

#include "base/errors.hpp"
#include "src/cloud_types.hpp"

#include <string_view>

namespace kv {

// The endpoint of this build: KV_CLOUD_BASE, or in a KV_TEST_HOOKS build the origin in
// KESTRELVANE_TEST_CLOUD_BASE and the CA file in KESTRELVANE_TEST_CLOUD_CA when they are set.
// Called once at start-up; a bad test setting fails it.
Result<CloudEndpoint> cloudEndpointFromBuild();
// Whether this build reads the test variables at all.
bool cloudTestHooksBuilt();
// An https origin: "https://" host [":" port], nothing after it.
bool validCloudOrigin(std::string_view text);

}  // namespace kv
