// A socket folder of a test's own, so that a test that opens it to others or fills it touches no
// folder of the user's (a login's /run/user/<uid> above all), run directly or under isolate.sh.
#pragma once

#include <functional>
#include <string>

namespace kv::desktop::test {

// The two places the user's socket folder can be: a login's private /run/user/<uid>, and
// /tmp/kestrelvane-<uid> where there is none.
enum class SocketFolder { kLogin, kTmp };
inline constexpr SocketFolder kSocketFolders[] = {SocketFolder::kLogin, SocketFolder::kTmp};
const char* socketFolderName(SocketFolder kind);

// Runs `body` in a child process with a mount namespace of its own (in a user namespace of its
// own too where the process may not make one otherwise), where /run/user and /tmp are empty file
// systems of the child's and the socket folder of `kind` is a fresh private folder in them.
// The body's failed expectations are printed by the child; returns whether there were none.
bool inOwnSocketFolder(SocketFolder kind, const std::function<void()>& body);

}  // namespace kv::desktop::test
