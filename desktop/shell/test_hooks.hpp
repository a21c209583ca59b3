// Test builds only (KV_TEST_HOOKS): a trace of the bridge's traffic and a drive channel through
// which a test makes a page call commands. In every other build both do nothing.
#pragma once

#include "base/errors.hpp"
#include "desktop/src/updater_release.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kv::desktop {

bool test_hooks_built();
// Appends one JSON line to the file named by KESTRELVANE_TEST_TRACE, when set.
void test_trace(const Json& line);
// Whether the test asked for the shell's own page (KESTRELVANE_TEST_OWN_PAGE=1).
bool test_wants_own_page();
// Reads JSON lines from the FIFO named by KESTRELVANE_TEST_DRIVE on a thread of its own and hands
// each to `deliver` (from that thread).
void start_test_drive(std::function<void(const Json&)> deliver);
// The updater's settings with the update host, the signer's key and a CA file taken from
// KESTRELVANE_TEST_UPDATE_HOST, …_KEY and …_CA, when the host is set; otherwise none.
std::shared_ptr<UpdaterConfig> test_updater_config();

}  // namespace kv::desktop
