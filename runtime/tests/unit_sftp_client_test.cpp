// The SFTP client against OpenSSH's sftp-server, run on pipes in a temporary folder: every
// operation, the server's listing order, pipelined reads and split writes checked byte for byte
// against the local files, status codes, and one client shared by many threads.
#include "src/sftp_client.hpp"
#include "support/process.hpp"
#include "support/sftp_local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace kvtest;
using namespace std::chrono_literals;
using kv::SftpAttrs;
using kv::SftpClient;
using testing::HasSubstr;

namespace {

struct stat localStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names of a folder in the order readdir(3) gives them, which is the order sftp-server sends.
std::vector<std::string> localOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

template <class T>
kv::SftpErr errorOf(const kv::SftpResult<T>& r) {
  if (r) return std::nullopt;
  return r.failure();
}

class SftpLocal : public testing::Test {
 protected:
  void SetUp() override {
    if (!LocalSftpServer::available()) GTEST_SKIP() << kSftpServerPath << " is not installed";
    start();
  }

  void start(kv::SftpOptions options = {}) {
    client_.reset();
    server_ = std::make_unique<LocalSftpServer>(dir_.path());
    ASSERT_TRUE(server_->ok()) << "cannot start " << kSftpServerPath;
    auto c = SftpClient::start(server_->stream(), kv::deadlineIn(10s), options);
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;
  }

  std::string path(const std::string& name) const { return dir_ / name; }
  static kv::Deadline soon() { return kv::deadlineIn(30s); }
  SftpClient& c() { return *client_; }

  std::string readAll(const std::string& name) {
    auto h = c().open(path(name), kv::kSftpRead, {}, soon());
    EXPECT_TRUE(h) << h.error().text();
    if (!h) return {};
    std::string out;
    auto n = c().readStream(*h, 0, UINT64_MAX, [&](std::string_view d) -> kv::Err {
      out.append(d);
      return std::nullopt;
    }, soon());
    EXPECT_TRUE(n) << n.error().text();
    EXPECT_FALSE(c().close(*h, soon()));
    return out;
  }

  void writeAll(const std::string& name, std::string_view data, uint64_t offset = 0) {
    auto h = c().open(path(name), kv::kSftpWrite | kv::kSftpCreate, SftpAttrs::withPermissions(0644), soon());
    ASSERT_TRUE(h) << h.error().text();
    auto err = c().write(*h, offset, data, soon());
    ASSERT_FALSE(err) << err->error.text();
    ASSERT_FALSE(c().close(*h, soon()));
  }

  TempDir dir_;
  std::unique_ptr<LocalSftpServer> server_;
  std::shared_ptr<SftpClient> client_;
};

TEST_F(SftpLocal, HandshakeKeepsExtensionsAndLimits) {
  EXPECT_EQ(c().version(), 3u);
  EXPECT_TRUE(c().hasExtension("posix-rename@openssh.com", "1"));
  EXPECT_TRUE(c().hasExtension("hardlink@openssh.com", "1"));
  EXPECT_TRUE(c().hasExtension("limits@openssh.com"));
  EXPECT_FALSE(c().hasExtension("posix-rename@openssh.com", "2"));
  EXPECT_FALSE(c().hasExtension("no-such@example.com"));
  // OpenSSH 9.2: 256 KiB packets, 1 KiB less for reads and writes.
  EXPECT_EQ(c().limits().maxPacketBytes, 262144u);
  EXPECT_EQ(c().limits().maxReadBytes, 261120u);
  EXPECT_EQ(c().limits().maxWriteBytes, 261120u);
  EXPECT_GT(c().limits().maxOpenHandles, 0u);
}

TEST_F(SftpLocal, AttributesOfFilesFoldersAndLinks) {
  writeFile(path("f"), std::string(1234, 'x'));
  ASSERT_EQ(chmod(path("f").c_str(), 0640), 0);
  timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
  ASSERT_EQ(::symlink("f", path("l").c_str()), 0);
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);

  auto st = c().stat(path("f"), soon());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->has(SftpAttrs::kSize | SftpAttrs::kUidGid | SftpAttrs::kPermissions | SftpAttrs::kTimes));
  EXPECT_EQ(st->size, 1234u);
  EXPECT_EQ(st->permissions, S_IFREG | 0640u);
  EXPECT_EQ(st->uid, getuid());
  EXPECT_EQ(st->gid, getgid());
  EXPECT_EQ(st->atime, 1000000000u);
  EXPECT_EQ(st->mtime, 1200000000u);
  EXPECT_TRUE(st->isRegular());

  auto link = c().lstat(path("l"), soon());
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->isSymlink());
  EXPECT_FALSE(link->isRegular());
  auto followed = c().stat(path("l"), soon());
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->isRegular());
  EXPECT_EQ(followed->size, 1234u);

  auto dir = c().lstat(path("d"), soon());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDir());

  auto h = c().open(path("f"), kv::kSftpRead, {}, soon());
  ASSERT_TRUE(h);
  auto fst = c().fstat(*h, soon());
  ASSERT_TRUE(fst);
  EXPECT_EQ(*fst, *st);
  EXPECT_FALSE(c().close(*h, soon()));
}

TEST_F(SftpLocal, SetstatAndFsetstatChangeTheFile) {
  writeFile(path("f"), std::string(100, 'y'));
  ASSERT_FALSE(c().setstat(path("f"), SftpAttrs::withPermissions(0600), soon()));
  EXPECT_EQ(localStat(path("f")).st_mode & 07777, 0600u);
  ASSERT_FALSE(c().setstat(path("f"), SftpAttrs::withTimes(1500000000, 1600000000), soon()));
  EXPECT_EQ(localStat(path("f")).st_mtime, 1600000000);
  EXPECT_EQ(localStat(path("f")).st_atime, 1500000000);
  ASSERT_FALSE(c().setstat(path("f"), SftpAttrs::withSize(10), soon()));
  EXPECT_EQ(readFile(path("f")), std::string(10, 'y'));

  auto h = c().open(path("f"), kv::kSftpWrite, {}, soon());
  ASSERT_TRUE(h);
  ASSERT_FALSE(c().fsetstat(*h, SftpAttrs::withPermissions(0604), soon()));
  EXPECT_FALSE(c().close(*h, soon()));
  EXPECT_EQ(localStat(path("f")).st_mode & 07777, 0604u);
}

TEST_F(SftpLocal, RealpathReadlinkAndSymlink) {
  writeFile(path("f"), "x");
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("f", path("l").c_str()), 0);

  auto home = c().realpath(".", soon());  // relative paths resolve in the server's start folder
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(*home, dir_.path());
  auto p = c().realpath("sub/../f", soon());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, path("f"));

  auto target = c().readlink(path("l"), soon());
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "f");

  ASSERT_FALSE(c().symlink("f", path("l2"), soon()));
  char buf[64] = {};
  ASSERT_EQ(::readlink(path("l2").c_str(), buf, sizeof buf - 1), 1);
  EXPECT_STREQ(buf, "f");
}

TEST_F(SftpLocal, ListsAFolderInTheServersOrder) {
  // More entries than one READDIR reply carries, names chosen so that no sort would give readdir's order.
  for (int i = 0; i < 250; ++i) writeFile(path(std::to_string((i * 7919) % 1000) + "-entry"), std::string(i, 'z'));
  ASSERT_EQ(::mkdir(path("zz-folder").c_str(), 0755), 0);

  auto entries = c().listDir(dir_.path(), soon());
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.filename);
  EXPECT_EQ(names, localOrder(dir_.path()));
  for (auto& e : *entries) {
    EXPECT_FALSE(e.longname.empty()) << e.filename;
    ASSERT_TRUE(e.attrs.has(SftpAttrs::kSize | SftpAttrs::kPermissions)) << e.filename;
    if (e.filename == "zz-folder") {
      EXPECT_TRUE(e.attrs.isDir());
    }
    if (e.filename == "7-entry") {
      EXPECT_EQ(e.attrs.size, 1u);
    }
  }

  // readdir on its own: batches until an empty one.
  auto h = c().opendir(dir_.path(), soon());
  ASSERT_TRUE(h);
  size_t total = 0, batches = 0;
  for (;;) {
    auto batch = c().readdir(*h, soon());
    ASSERT_TRUE(batch);
    if (batch->empty()) break;
    total += batch->size();
    ++batches;
  }
  EXPECT_EQ(total, names.size());
  EXPECT_GT(batches, 1u);
  EXPECT_FALSE(c().close(*h, soon()));
}

TEST_F(SftpLocal, CreatesAndRemovesFilesAndFolders) {
  ASSERT_FALSE(c().mkdir(path("d"), SftpAttrs::withPermissions(0700), soon()));
  auto st = localStat(path("d"));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto h = c().open(path("d/new"), kv::kSftpWrite | kv::kSftpCreate | kv::kSftpExclusive,
                    SftpAttrs::withPermissions(0600), soon());
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_FALSE(c().close(*h, soon()));
  EXPECT_EQ(localStat(path("d/new")).st_mode & 0777, 0600u);
  auto again = c().open(path("d/new"), kv::kSftpWrite | kv::kSftpCreate | kv::kSftpExclusive, {}, soon());
  EXPECT_FALSE(again);

  writeAll("d/new", "0123456789");
  auto t = c().open(path("d/new"), kv::kSftpWrite | kv::kSftpTruncate, {}, soon());
  ASSERT_TRUE(t);
  EXPECT_FALSE(c().close(*t, soon()));
  EXPECT_EQ(readFile(path("d/new")), "");

  EXPECT_TRUE(c().rmdir(path("d"), soon()));  // not empty
  ASSERT_FALSE(c().remove(path("d/new"), soon()));
  ASSERT_FALSE(c().rmdir(path("d"), soon()));
  EXPECT_NE(access(path("d").c_str(), F_OK), 0);
}

TEST_F(SftpLocal, RenameRefusesAnExistingTargetPosixRenameReplacesIt) {
  writeFile(path("a"), "new content");
  writeFile(path("b"), "old content");

  auto refused = c().rename(path("a"), path("b"), soon());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, kv::kSftpFailure);
  EXPECT_EQ(readFile(path("a")), "new content");
  EXPECT_EQ(readFile(path("b")), "old content");

  ASSERT_FALSE(c().rename(path("a"), path("c"), soon()));
  EXPECT_EQ(readFile(path("c")), "new content");

  const ino_t sourceInode = localStat(path("c")).st_ino;
  ASSERT_FALSE(c().posixRename(path("c"), path("b"), soon()));
  EXPECT_EQ(readFile(path("b")), "new content");
  EXPECT_EQ(localStat(path("b")).st_ino, sourceInode);  // the very file moved, not a copy
  EXPECT_NE(access(path("c").c_str(), F_OK), 0);
}

TEST_F(SftpLocal, HardlinkAddsANameAndRefusesAnExistingOne) {
  writeFile(path("a"), "linked");
  writeFile(path("taken"), "keep");
  ASSERT_FALSE(c().hardlink(path("a"), path("b"), soon()));
  EXPECT_EQ(localStat(path("b")).st_ino, localStat(path("a")).st_ino);
  EXPECT_EQ(localStat(path("a")).st_nlink, 2u);

  auto refused = c().hardlink(path("a"), path("taken"), soon());
  ASSERT_TRUE(refused);
  EXPECT_EQ(readFile(path("taken")), "keep");
}

TEST_F(SftpLocal, StatusErrorsCarryTheServersCode) {
  writeFile(path("file"), "x");
  ASSERT_EQ(::mkdir(path("full").c_str(), 0755), 0);
  writeFile(path("full/inside"), "x");
  const std::string missing = path("missing");
  struct Case {
    std::string name;
    std::function<kv::SftpErr()> call;
    uint32_t status;
  } cases[] = {
      {"stat", [&] { return errorOf(c().stat(missing, soon())); }, kv::kSftpNoSuchFile},
      {"lstat", [&] { return errorOf(c().lstat(missing, soon())); }, kv::kSftpNoSuchFile},
      {"open", [&] { return errorOf(c().open(missing, kv::kSftpRead, {}, soon())); }, kv::kSftpNoSuchFile},
      {"opendir", [&] { return errorOf(c().opendir(missing, soon())); }, kv::kSftpNoSuchFile},
      // OpenSSH resolves a missing last element; a missing folder above it fails.
      {"realpath", [&] { return errorOf(c().realpath(missing + "/inner", soon())); }, kv::kSftpNoSuchFile},
      {"remove", [&] { return c().remove(missing, soon()); }, kv::kSftpNoSuchFile},
      {"rmdir", [&] { return c().rmdir(missing, soon()); }, kv::kSftpNoSuchFile},
      {"rename", [&] { return c().rename(missing, path("other"), soon()); }, kv::kSftpNoSuchFile},
      {"setstat", [&] { return c().setstat(missing, SftpAttrs::withPermissions(0600), soon()); },
       kv::kSftpNoSuchFile},
      {"rmdir of a full folder", [&] { return c().rmdir(path("full"), soon()); }, kv::kSftpFailure},
      {"mkdir over a file", [&] { return c().mkdir(path("file"), {}, soon()); }, kv::kSftpFailure},
  };
  for (auto& k : cases) {
    auto err = k.call();
    ASSERT_TRUE(err) << k.name;
    EXPECT_EQ(err->status, k.status) << k.name << ": " << err->error.text();
    EXPECT_EQ(err->noSuchFile(), k.status == kv::kSftpNoSuchFile) << k.name;
    EXPECT_FALSE(err->error.isRPC()) << k.name;  // reaches a client as RUNTIME_ERROR with its text
    if (k.status == kv::kSftpNoSuchFile) {
      EXPECT_THAT(err->error.text(), HasSubstr("No such file")) << k.name;
    }
  }
  EXPECT_TRUE(c().stat(path("file"), soon()));  // the client is still fine
}

TEST_F(SftpLocal, PipelinedReadsAreByteExact) {
  const std::string content = randomBytes(5 * 1024 * 1024 + 321, 1);
  writeFile(path("big"), content);
  struct Case {
    const char* name;
    kv::SftpOptions options;
  } cases[] = {
      {"defaults", {}},
      {"small reads, few in flight", {1000, 3, 32768, 64}},
      {"reads above the server's limit", {1 << 20, 64, 32768, 64}},
      {"one at a time", {65536, 1, 32768, 64}},
  };
  for (auto& k : cases) {
    start(k.options);
    EXPECT_LE(c().readChunkBytes(), c().limits().maxReadBytes) << k.name;
    EXPECT_TRUE(readAll("big") == content) << k.name;
  }
}

TEST_F(SftpLocal, ReadsAtOffsetsAndAtTheEnd) {
  const std::string content = randomBytes(300000, 2);
  writeFile(path("f"), content);
  writeFile(path("empty"), "");
  auto h = c().open(path("f"), kv::kSftpRead, {}, soon());
  ASSERT_TRUE(h);
  std::string buf(200000, '\0');

  auto mid = c().readAt(*h, 12345, buf.data(), 100000, soon());
  ASSERT_TRUE(mid);
  EXPECT_EQ(*mid, 100000u);
  EXPECT_TRUE(buf.substr(0, 100000) == content.substr(12345, 100000));

  auto tail = c().readAt(*h, 250000, buf.data(), 200000, soon());  // crosses the end
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, 50000u);
  EXPECT_TRUE(buf.substr(0, 50000) == content.substr(250000));

  auto past = c().readAt(*h, 400000, buf.data(), 1000, soon());
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  auto one = c().read(*h, 299990, 100, soon());
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, content.substr(299990));
  auto atEnd = c().read(*h, 300000, 100, soon());
  ASSERT_TRUE(atEnd);
  EXPECT_EQ(*atEnd, "");

  std::string limited;
  auto n = c().readStream(*h, 1, 70001, [&](std::string_view d) -> kv::Err {
    limited.append(d);
    return std::nullopt;
  }, soon());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 70001u);
  EXPECT_TRUE(limited == content.substr(1, 70001));

  // A sink error stops the read and is returned as it is.
  auto stopped = c().readStream(*h, 0, UINT64_MAX, [](std::string_view) -> kv::Err {
    return kv::Error::plain("disk full");
  }, soon());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "disk full");
  EXPECT_FALSE(c().close(*h, soon()));

  EXPECT_EQ(readAll("empty"), "");
  EXPECT_TRUE(readAll("f") == content);  // nothing left over from the stopped read
}

TEST_F(SftpLocal, ReadsSentAheadAreTakenBehindAnFstat) {
  const std::string content = randomBytes(300000, 3);
  writeFile(path("f"), content);
  auto h = c().open(path("f"), kv::kSftpRead, {}, soon());
  ASSERT_TRUE(h);
  std::string buf(262144, '\0');
  struct Case {
    uint64_t offset;
    size_t length;
    size_t want;
  };
  // Within the file, across its end, past it, and nothing at all.
  for (const Case& k : {Case{1000, 262144, 262144}, Case{200000, 262144, 100000}, Case{400000, 10, 0}, Case{5, 0, 0}}) {
    auto ahead = c().sendReads(*h, k.offset, k.length, soon());
    ASSERT_TRUE(ahead) << ahead.error().text();
    auto got = c().fstatAndTakeReads(*h, std::move(*ahead), buf.data(), soon());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->attrs.size, 300000u) << k.offset;
    ASSERT_TRUE(got->read) << got->read.error().text();
    EXPECT_EQ(*got->read, k.want) << k.offset;
    EXPECT_TRUE(buf.substr(0, k.want) == content.substr(std::min<size_t>(k.offset, content.size()), k.want)) << k.offset;
  }
  // A refused FSTAT comes first; the reads sent ahead are dropped when they arrive.
  auto ahead = c().sendReads(*h, 0, 1000, soon());
  ASSERT_TRUE(ahead);
  auto refused = c().fstatAndTakeReads(kv::SftpHandle{"no such handle"}, std::move(*ahead), buf.data(), soon());
  EXPECT_FALSE(refused);
  EXPECT_FALSE(c().close(*h, soon()));
  EXPECT_TRUE(readAll("f") == content);  // the client is still in step with the server
}

// A batch goes out in one write; its answers are taken in another order than they came, one
// refused among them, and an id given up is dropped when its answer comes.
TEST_F(SftpLocal, BatchesAreAnsweredLaterInAnyOrder) {
  writeFile(path("a"), "alpha");
  writeFile(path("b"), "bravo!");
  auto sent = c().sendBatch({SftpClient::lstatRequest(path("a")), SftpClient::lstatRequest(path("missing")),
                             SftpClient::openRequest(path("b"), kv::kSftpRead, {}), SftpClient::lstatRequest(path("b"))},
                            soon());
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(sent->size(), 4u);
  const auto& ids = *sent;
  while (!c().answered(ids[3])) ASSERT_FALSE(c().pump(soon()));
  auto b = c().takeAttrs(ids[3], "lstat b", soon());
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->size, 6u);
  auto missing = c().takeAttrs(ids[1], "lstat missing", soon());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.failure().noSuchFile());
  EXPECT_THAT(missing.error().text(), HasSubstr("lstat missing"));
  c().abandon(ids[0]);
  auto h = c().takeHandle(ids[2], "open b", soon());
  ASSERT_TRUE(h) << h.error().text();
  auto reads = c().sendBatch({c().readRequest(*h, 0, 3), c().readRequest(*h, 3, 100), c().readRequest(*h, 6, 1),
                              SftpClient::closeRequest(*h)},
                             soon());
  ASSERT_TRUE(reads);
  EXPECT_FALSE(c().takeStatus((*reads)[3], "close b", soon()));
  EXPECT_EQ(*c().takeData((*reads)[1], soon()), "vo!");
  EXPECT_EQ(*c().takeData((*reads)[0], soon()), "bra");
  EXPECT_EQ(*c().takeData((*reads)[2], soon()), "") << "the end of the file";
  EXPECT_TRUE(readAll("a") == "alpha");  // the client is still in step with the server
}

TEST_F(SftpLocal, WriteAndCloseClosesTheHandleOnEveryPath) {
  const std::string content = randomBytes(300000, 5);
  auto h = c().open(path("w"), kv::kSftpWrite | kv::kSftpCreate, SftpAttrs::withPermissions(0644), soon());
  ASSERT_TRUE(h);
  EXPECT_FALSE(c().writeAndClose(*h, 0, content, soon()));
  EXPECT_TRUE(readFile(path("w")) == content);
  EXPECT_TRUE(errorOf(c().fstat(*h, soon()))) << "closed";
  // A WRITE on a handle open for reading is refused: its error comes back, and the handle is closed.
  auto r = c().open(path("w"), kv::kSftpRead, {}, soon());
  ASSERT_TRUE(r);
  auto refused = c().writeAndClose(*r, 0, "x", soon());
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, kv::kSftpOk);
  EXPECT_NE(refused->error.text().find("sftp write"), std::string::npos) << refused->error.text();
  EXPECT_TRUE(errorOf(c().fstat(*r, soon()))) << "closed";
  EXPECT_TRUE(readFile(path("w")) == content);
}

TEST_F(SftpLocal, WritesLargerThanOnePacketArriveIntact) {
  // A single WRITE of 262,144 bytes makes this sftp-server exit, so a large chunk setting must be
  // held to the server's limit.
  for (kv::SftpOptions options : {kv::SftpOptions{}, kv::SftpOptions{65536, 64, 1 << 20, 8}}) {
    start(options);
    EXPECT_LE(c().writeChunkBytes(kv::SftpHandle{"1234"}), 261120u);
    const std::string content = randomBytes(600 * 1024 + 7, options.writeBytes);
    writeAll("w", content);
    EXPECT_TRUE(readFile(path("w")) == content);
    writeAll("w", "patch", 1000);  // positioned: the rest stays
    EXPECT_TRUE(readFile(path("w")) == content.substr(0, 1000) + "patch" + content.substr(1005));
    ASSERT_EQ(::unlink(path("w").c_str()), 0);
    EXPECT_TRUE(c().stat(dir_.path(), soon()));  // the server is still there
  }
}

TEST_F(SftpLocal, ManyThreadsShareOneClient) {
  constexpr int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "t" + std::to_string(t);
      const std::string content = randomBytes(300000 + t * 1000, 100 + t);
      for (int round = 0; round < 3 && failures[t].empty(); ++round) {
        auto h = c().open(path(name), kv::kSftpWrite | kv::kSftpCreate | kv::kSftpTruncate, {}, soon());
        if (!h) { failures[t] = h.error().text(); return; }
        if (auto err = c().write(*h, 0, content, soon())) { failures[t] = err->error.text(); return; }
        if (auto err = c().close(*h, soon())) { failures[t] = err->error.text(); return; }
        auto st = c().stat(path(name), soon());
        if (!st || st->size != content.size()) { failures[t] = "stat"; return; }
        auto r = c().open(path(name), kv::kSftpRead, {}, soon());
        if (!r) { failures[t] = r.error().text(); return; }
        std::string back(content.size(), '\0');
        auto n = c().readAt(*r, 0, back.data(), back.size(), soon());
        c().close(*r, soon());
        if (!n || *n != content.size() || back != content) failures[t] = "read back differs";
        if (!c().listDir(dir_.path(), soon())) failures[t] = "listDir";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
