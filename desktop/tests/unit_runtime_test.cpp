// The runtime request rules, the compatibility probe's reading of /health, app_info's version
// comparison against scripted servers, and the data folder's set-up.
#include "desktop/src/runtime_commands.hpp"
#include "desktop/src/runtime_service.hpp"
#include "desktop/src/setup.hpp"
#include "desktop/tests/support/own_socket_folder.hpp"
#include "desktop/tests/support/socket_peer.hpp"
#include "platform/identity.hpp"
#include "platform/private_fs.hpp"
#include "base/json.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kv::desktop;
using kv::Json;

// A method has 1 to 128 ASCII letters, digits, dots or underscores. Three vault methods get 180
// seconds and the other names tried get 120. The match is on the full name with its case, so
// neither cloud.vault.status nor a capitalised lock gets the longer time.
TEST(RuntimeRequest, MethodNamesAndTimeouts) {
  struct Case {
    std::string method;
    bool valid;
  } cases[] = {
      {"session.write", true},    {"cloud.vault.lock", true},      {std::string(128, 'a'), true},
      {"A_b.9", true},            {std::string(129, 'a'), false},  {"", false},
      {"session-write", false},   {"session list", false},         {"sessi\xc3\xb6n", false},
      {"session/list", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidRuntimeMethod(c.method), c.valid) << c.method;
  EXPECT_EQ(runtimeRequestTimeoutSeconds("cloud.vault.unlock"), 180u);
  EXPECT_EQ(runtimeRequestTimeoutSeconds("cloud.vault.enable"), 180u);
  EXPECT_EQ(runtimeRequestTimeoutSeconds("cloud.vault.lock"), 180u);
  EXPECT_EQ(runtimeRequestTimeoutSeconds("cloud.vault.status"), 120u);
  EXPECT_EQ(runtimeRequestTimeoutSeconds("Cloud.vault.lock"), 120u);
}

// Exactly three unsigned 64-bit parts, with no spaces or suffix. A part may start with a plus sign
// but needs digits after it. One above the largest value is refused instead of wrapping to 0,
// which would make a huge version look old.
TEST(ParseVersionTriple, Cases) {
  using T = std::array<uint64_t, 3>;
  struct Case {
    const char* text;
    std::optional<T> want;
  } cases[] = {
      {"0.1.17", T{0, 1, 17}}, {"+1.2.3", T{1, 2, 3}}, {"18446744073709551615.0.0", T{UINT64_MAX, 0, 0}},
      {"1..3", std::nullopt},  {"1.2.3.4", std::nullopt}, {" 1.2.3", std::nullopt}, {"0.1", std::nullopt},
      {"0.1.17-beta", std::nullopt}, {"1.2.+", std::nullopt}, {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
}

// A protocolVersion that is present decides alone and must be the integer 1, so 1.0, "1" and null
// all fail. Only when the key is absent does version "0.1.0" count as compatible. ok must be the
// boolean true, and the answer must be an object.
TEST(ProbeRuntime, CompatibleHealthAnswers) {
  struct Case {
    const char* health;
    bool compatible;
  } cases[] = {
      {R"({"ok":true,"version":"0.1.17","protocolVersion":1})", true},
      {R"({"ok":true,"version":"0.1.0"})", true},
      {R"({"ok":true,"version":"0.1.1"})", false},
      {R"({"ok":true,"protocolVersion":2})", false},
      {R"({"ok":true,"protocolVersion":1.0})", false},
      {R"({"ok":true,"protocolVersion":"1"})", false},
      {R"({"ok":true,"protocolVersion":null,"version":"0.1.0"})", false},
      {R"({"ok":"true","protocolVersion":1})", false},
      {R"([{"ok":true,"protocolVersion":1}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCompatibleHealth(*kv::parseJSON(c.health)), c.compatible) << c.health;
}

// An update is offered only when the running version parses as a triple and is lower than the
// bundled one: 0.1.16 is, 0.1.17 and 0.2.0 are not. "0.1.17-beta" and "0.1" are reported as they
// stand but cannot be compared, so they offer none. A version that is not a string, or an answer
// with ok false, gives null.
TEST(CollectAppInfo, ReportsTheRunningVersionAndWhetherTheBundledOneIsNewer) {
  RuntimeService rt;
  rt.pipe = test::ownSocketPath();
  rt.base_info.bundledRuntimeVersion = kBundledRuntimeVersion;
  struct Case {
    std::string health;
    Json version;
    bool update;
  } cases[] = {
      {R"({"ok":true,"version":"0.1.16","protocolVersion":1})", "0.1.16", true},
      {R"({"ok":true,"version":"0.1.17","protocolVersion":1})", "0.1.17", false},
      {R"({"ok":true,"version":"0.2.0","protocolVersion":1})", "0.2.0", false},
      {R"({"ok":true,"version":"0.1.17-beta"})", "0.1.17-beta", false},
      {R"({"ok":true,"version":"0.1"})", "0.1", false},
      {R"({"ok":true,"version":7})", nullptr, false},
      {R"({"ok":false,"version":"0.1.16"})", nullptr, false},
  };
  for (const auto& c : cases) {
    // A new peer for each row, destroyed at the end of the iteration so that the next one can take
    // the same socket path.
    test::ScriptedPeer peer([&](int fd, const std::string&) { test::sendAll(fd, test::httpResponse(c.health)); });
    auto info = collect_app_info(rt);
    ASSERT_TRUE(info) << info.error().text();
    Json j = info->toJson();
    EXPECT_EQ(j["runtimeVersion"], c.version) << c.health;
    EXPECT_EQ(j["runtimeUpdateAvailable"], c.update) << c.health;
  }
  // No peer listens any more, yet the error is about the name and not the connection.
  rt.pipe += "-other";
  auto refused = collect_app_info(rt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unexpected runtime pipe name");
}

TEST(PrepareDataDir, CreatesSecuresAndRefuses) {
  namespace fs = std::filesystem;
  std::string root = std::string(std::getenv("HOME")) + "/datadir-test";
  fs::create_directories(root);
  // Uses lstat so that a link is measured itself rather than its target. The mask keeps the
  // setuid, setgid and sticky bits, so a stray one would fail the comparison too.
  auto mode = [](const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };

  std::string fresh = root + "/new/.local/share/app";
  // The result is an optional error, so empty means success.
  ASSERT_FALSE(prepare_data_dir(fresh));
  EXPECT_EQ(mode(fresh), 0700u);
  EXPECT_EQ(mode(root + "/new/.local"), 0700u) << "missing parents are made too";

  std::string loose = root + "/loose";
  fs::create_directory(loose);
  // Set explicitly because the mode of a new folder depends on the umask. An existing folder of
  // the user's own is tightened from 0755 to 0700, not refused.
  chmod(loose.c_str(), 0755);
  ASSERT_FALSE(prepare_data_dir(loose));
  EXPECT_EQ(mode(loose), 0700u);

  // make runs just before its check and builds the obstacle on disk. The link points at fresh,
  // which was accepted above, so the refusal can only be about the link itself. A plain file gets
  // the same text.
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string error;
  } cases[] = {
      {"link to a good folder",
       [&] {
         symlink(fresh.c_str(), (root + "/link").c_str());
         return root + "/link";
       },
       "App data directory cannot be a reparse point"},
      {"a file",
       [&] {
         std::ofstream(root + "/file") << "x";
         return root + "/file";
       },
       "App data directory cannot be a reparse point"},
      {"folder of uid 65534",
       [&] {
         fs::create_directory(root + "/foreign");
         chmod((root + "/foreign").c_str(), 0755);
         // Giving a folder to another uid takes root privileges on Linux, so this row relies on
         // the test running with them.
         chown((root + "/foreign").c_str(), 65534, 65534);
         return root + "/foreign";
       },
       "App data directory must belong to this user"},
  };
  for (const auto& c : cases) {
    std::string path = c.make();
    auto err = prepare_data_dir(path);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->text(), c.error) << c.name;
  }
  // Ownership has to be checked before the mode is tightened; in the other order a process with
  // enough rights would change someone else's folder and then refuse it.
  EXPECT_EQ(mode(root + "/foreign"), 0755u) << "a foreign folder is left as it was";
  EXPECT_FALSE(fs::exists(root + "/link/x"));
}

TEST(EnsureRuntime, RefusesBeforeTouchingTheSocket) {
  RuntimeService rt;
  rt.pipe = test::ownSocketPath();
  rt.service_program = "/nonexistent/kestrelvane-runtime";
  // A listener that fails the test if anything connects while the refusals below are made.
  kv::UniqueFd listener = test::bindOwnSocket();
  // Tested first with a valid name. The flag then has to be cleared, since its refusal would hide
  // the name check that follows.
  rt.installing = true;
  auto err = ensure_runtime(rt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "Устанавливается обновление Kestrelvane");
  rt.installing = false;
  rt.pipe += "-other";
  err = ensure_runtime(rt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "Unexpected runtime pipe name");
  // A connection waiting to be accepted makes a listening socket readable, so a poll with no
  // timeout that returns 0 shows that neither refusal reached the socket.
  pollfd p{listener.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "no connection was made";
  unlink(test::ownSocketPath().c_str());
}

// What ensure_runtime says when the socket cannot be used: the folder's own fault is named as
// such; a socket that refuses its checks may be someone's runtime. In each place the socket folder
// can be, one of the test's own: a login's folder opened to others moves the user's socket out of
// it, and that folder is still the fault.
TEST(EnsureRuntime, TellsAFolderNotPrivateFromARefusedListener) {
  const std::string incompatible =
      "An incompatible or unresponsive runtime is already listening. Restart it before continuing.";
  // socketMode is used only when socket is true. The third row has a correct 0600 socket in a 0755
  // folder, so the folder's fault must win. The last row passes every socket check and goes on to
  // start the program, whose path does not exist, hence the missing-runtime text.
  struct Case {
    const char* name;
    mode_t folderMode;
    bool socket;
    mode_t socketMode;
    std::string error;
  } cases[] = {
      {"folder 0755, no socket", 0755, false, 0, "Runtime pipe is not private to this user"},
      {"folder 0710, no socket", 0710, false, 0, "Runtime pipe is not private to this user"},
      {"folder 0755, a socket", 0755, true, 0600, "Runtime pipe is not private to this user"},
      {"socket open to the group", 0700, true, 0660, incompatible},
      {"no socket", 0700, false, 0, "The bundled runtime is missing. Rebuild the desktop application."},
  };
  for (auto folder : test::kSocketFolders) {
    bool clean = test::inOwnSocketFolder(folder, [&] {
      // Asked for inside the callback because the socket path depends on which folder is in force
      // there.
      const std::string path = test::ownSocketPath();
      const std::string dir = kv::parentDir(path);
      for (const auto& c : cases) {
        RuntimeService rt;
        rt.pipe = path;
        rt.service_program = "/nonexistent/kestrelvane-runtime";
        // Declared outside the if so that the listener stays open through ensure_runtime;
        // otherwise the path would remain with nobody listening on it.
        kv::UniqueFd listener;
        if (c.socket) {
          listener = test::bindOwnSocket();
          chmod(path.c_str(), c.socketMode);
        }
        // Loosened last, after the socket is bound and has its mode, so that only ensure_runtime
        // meets the folder in this state.
        chmod(dir.c_str(), c.folderMode);
        auto err = ensure_runtime(rt);
        // Restored before the assertions, because a failed ASSERT leaves the callback at once and
        // would keep the folder open to others.
        chmod(dir.c_str(), 0700);
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err->text(), c.error) << c.name << " in " << dir;
        // Removes the socket file so that the next row, which may expect none, starts from an
        // empty path.
        unlink(path.c_str());
      }
    });
    EXPECT_TRUE(clean) << test::socketFolderName(folder);
  }
}
