// The checked dial: each refusal names the check that failed, and a full backlog waits for the
// deadline.
#include "platform/unix_socket.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using kv::DialCheck;
using kvtest::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// A socket bound at `path` (mode 0600); listening unless `listen` is false.
kv::UniqueFd bindAt(const std::string& path, bool listen = true, int backlog = 16) {
  // The address is zeroed and the copy stops one byte short, so the path stays NUL-terminated. The
  // mode is set before listen(), so no client can connect while the umask's mode still applies.
  kv::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
  chmod(path.c_str(), 0600);
  // The parameter hides the function of the same name, hence the `::`.
  if (listen && ::listen(fd.get(), backlog) != 0) ADD_FAILURE() << "listen " << path;
  return fd;
}

// A listening socket whose listen() ran as uid 65534: its peer credentials name that user.
kv::UniqueFd listenAsNobody(const std::string& path) {
  // The parent binds, so the file belongs to the test's user and only the listener's credentials
  // differ. The child shares the open socket, so its listen() takes effect for the parent's
  // descriptor too.
  kv::UniqueFd fd = bindAt(path, false);
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after giving up its uid the process may no longer change its
    // gid. Both changes need privileges; without them the child exits with 1 and the check below
    // reports it.
    bool ok = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
              ::listen(fd.get(), 16) == 0;
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // process.
    _exit(ok ? 0 : 1);
  }
  // Starts at a value other than 0, so a waitpid() that fails is not taken for success.
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0) << "the child could not listen as uid 65534";
  return fd;
}

// An access ACL that names uid 65534 with a mask of nothing: the mode stays 0600.
bool setMaskedUserAcl(const std::string& path) {
  // Appends one entry of 8 bytes, lowest byte first: 2 for the tag, 2 for the permissions, 4 for
  // the id. 65534 becomes fe ff 00 00.
  auto entry = [](std::vector<unsigned char>& b, uint16_t tag, uint16_t perm, uint32_t id) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<unsigned char>(tag >> (8 * i)));
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<unsigned char>(perm >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(id >> (8 * i)));
  };
  std::vector<unsigned char> acl = {2, 0, 0, 0};
  entry(acl, 0x01, 6, ~0u);    // owner
  // The mask entry below cuts this user's 6 down to nothing. With a mask present, the group bits
  // of the mode show the mask, which is why the mode still reads 0600. The entries that name no
  // one carry ~0u as their id.
  entry(acl, 0x02, 6, 65534);  // a named user
  entry(acl, 0x04, 0, ~0u);    // group
  entry(acl, 0x10, 0, ~0u);    // mask
  entry(acl, 0x20, 0, ~0u);    // other
  return setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// The timeout is turned into a fixed point in time, so retries inside the dial do not extend it.
kv::DialResult dial(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return kv::DialPrivateSocket(path, Clock::now() + timeout);
}

std::string text(const kv::DialResult& r) { return r.error ? r.error->text() : ""; }

}  // namespace

// The connection completes while it waits in the backlog, so the test can accept it after the dial
// has returned. The descriptor must be blocking again although the dial itself has to keep to a
// deadline, and it must not pass to a child through exec.
TEST(DialPrivateSocket, ConnectsToTheUsersOwnServerAndReturnsABlockingSocket) {
  TempDir tmp;
  std::string path = tmp / "rt";
  kv::UniqueFd server = bindAt(path);
  auto r = dial(path);
  ASSERT_TRUE(r.ok()) << text(r);
  EXPECT_EQ(r.failed, DialCheck::kNone);
  EXPECT_EQ(fcntl(r.value.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(r.value.get(), F_GETFD) & FD_CLOEXEC, 0);
  kv::UniqueFd accepted(accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  ASSERT_EQ(write(accepted.get(), "ok", 2), 2);
  char buf[2];
  EXPECT_EQ(read(r.value.get(), buf, 2), 2) << "the dialled socket reaches the server";
}

TEST(DialPrivateSocket, EachRefusalNamesItsCheck) {
  const std::string notOurs = "runtime pipe must belong to the current user";
  // Each setup spoils one thing in a folder that would otherwise be accepted. `keep` holds
  // listeners open until after the dial, so that a refusal comes from the check and not from a
  // dead socket. The expected text is a function because the paths are known only once the folder
  // has been made.
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& path, std::vector<kv::UniqueFd>& keep)> setup;
    DialCheck failed;
    std::function<std::string(const std::string& dir, const std::string& path)> error;
  };
  auto same = [](std::string t) { return [t](const std::string&, const std::string&) { return t; }; };
  auto folderText = [](const std::string& dir, const std::string&) {
    return "runtime socket folder " + dir + " must be a private folder of the current user";
  };
  std::vector<Case> cases = {
      {"no socket", [](auto&, auto&, auto&) {}, DialCheck::kNoSocket,
       [](auto&, const std::string& p) { return "stat " + p + ": No such file or directory"; }},
      {"no folder", [](const std::string& d, auto&, auto&) { rmdir(d.c_str()); }, DialCheck::kNoSocket,
       [](const std::string& d, auto&) { return "stat " + d + ": No such file or directory"; }},
      {"stale socket file", [](auto&, const std::string& p, auto&) { bindAt(p, false); }, DialCheck::kNoSocket,
       [](auto&, const std::string& p) { return "connect " + p + ": Connection refused"; }},
      {"socket of another user", [](auto&, const std::string& p, auto& keep) {
         keep.push_back(bindAt(p));
         // Giving a file to another user takes CAP_CHOWN, so this row depends on the test running
         // with it.
         chown(p.c_str(), 65534, 65534);
       }, DialCheck::kNotPrivate, same(notOurs)},
      {"regular file", [](auto&, const std::string& p, auto&) { kvtest::writeFile(p, ""); chmod(p.c_str(), 0600); },
       DialCheck::kNotPrivate, same(notOurs)},
      {"link to a good socket", [](const std::string& d, const std::string& p, auto& keep) {
         keep.push_back(bindAt(d + "/real"));
         // The target would pass on its own, so the refusal shows that the path itself is examined
         // and the link is not followed.
         symlink((d + "/real").c_str(), p.c_str());
       }, DialCheck::kNotPrivate, same(notOurs)},
      {"socket open to the group", [](auto&, const std::string& p, auto& keep) {
         keep.push_back(bindAt(p));
         chmod(p.c_str(), 0660);
       }, DialCheck::kOtherUserAccess, same(notOurs)},
      {"folder open to others", [](const std::string& d, const std::string& p, auto& keep) {
         keep.push_back(bindAt(p));
         // 0711 lets others only pass through the folder, and even that is refused. The text names
         // the folder and not the socket.
         chmod(d.c_str(), 0711);
       }, DialCheck::kOtherUserAccess, folderText},
      {"folder of another user", [](const std::string& d, const std::string& p, auto& keep) {
         keep.push_back(bindAt(p));
         chown(d.c_str(), 65534, 65534);
       }, DialCheck::kNotPrivate, folderText},
      {"server of another user", [](auto&, const std::string& p, auto& keep) { keep.push_back(listenAsNobody(p)); },
       DialCheck::kPeerUID, same(notOurs)},
  };
  for (auto& c : cases) {
    TempDir tmp;
    // The folder lies inside the temporary one, so a setup may remove it or change its owner and
    // mode without touching the outer folder.
    std::string dir = tmp / "run", path = dir + "/rt";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::vector<kv::UniqueFd> keep;
    c.setup(dir, path, keep);
    auto r = dial(path);
    EXPECT_EQ(r.failed, c.failed) << c.name;
    EXPECT_EQ(text(r), c.error(dir, path)) << c.name;
    // A refusal must leave the caller no descriptor to use by mistake.
    EXPECT_FALSE(r.value.valid()) << c.name;
  }
}

TEST(DialPrivateSocket, RefusesAnAccessListNamingAnotherUserEvenWhenMasked) {
  TempDir tmp;
  std::string path = tmp / "rt";
  kv::UniqueFd server = bindAt(path);
  if (!setMaskedUserAcl(path)) GTEST_SKIP() << "no POSIX ACLs on this file system: " << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // This makes sure that the case tests what it should: a check of the mode bits would have let
  // the socket pass, so the refusal has to come from the access list.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the mode bits alone look private";
  auto r = dial(path);
  EXPECT_EQ(r.failed, DialCheck::kOtherUserAccess);
  EXPECT_EQ(text(r), "runtime pipe must belong to the current user");
}

TEST(DialPrivateSocket, AFullBacklogIsRetriedUntilTheDeadline) {
  TempDir tmp;
  std::string path = tmp / "rt";
  // The backlog of 0 keeps the queue short. How many connections still fit is left to the kernel,
  // so the loop below fills it by trying, at most 64 times.
  kv::UniqueFd server = bindAt(path, true, 0);
  std::vector<kv::UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    kv::UniqueFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // On a non-blocking Unix socket a full backlog shows as EAGAIN; another error would mean
      // that the setup failed.
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(c));
  }
  ASSERT_FALSE(queued.empty());
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";

  auto start = Clock::now();
  auto r = dial(path, std::chrono::milliseconds(300));
  auto took = Clock::now() - start;
  EXPECT_EQ(r.failed, DialCheck::kTimeout);
  EXPECT_EQ(text(r), "connect " + path + ": Connection timed out");
  // The lower bound shows that the dial kept trying and did not give up at the first full backlog.
  // The upper one is wide so that a busy machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));

  // Once the server takes a queued connection, the retrying dial gets in.
  std::thread drain([&] {
    // Accepting one connection frees one place, which is all the dial needs; its own connection
    // need not be accepted for it to succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kv::UniqueFd taken(accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });
  start = Clock::now();
  auto later = dial(path, std::chrono::seconds(20));
  took = Clock::now() - start;
  drain.join();
  EXPECT_TRUE(later.ok()) << text(later);
  // The bound lies below the 200 ms of the sleep because the thread starts before the clock is
  // read, so part of the sleep may already be over.
  EXPECT_GE(took, std::chrono::milliseconds(150)) << "the dial waited for room in the backlog";
}

// The failure is kEndpoint and not kNoSocket, though nothing here creates that file: the name is
// judged first, and ending in the user's own uid is not enough.
TEST(DialEndpoint, RefusesANameThatIsNotTheUsersSocket) {
  auto r = kv::DialEndpoint("/tmp/Kestrelvane-" + std::to_string(getuid()), std::chrono::milliseconds(100));
  EXPECT_EQ(r.failed, DialCheck::kEndpoint);
  EXPECT_EQ(text(r), "runtime pipe must belong to the current user");
}
