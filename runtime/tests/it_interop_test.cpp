// The same main road through the runtime's methods against every kind of SSH server the tests
// start: host-key trust for each key type, every login kind, files, upload, chunked download,
// pack and extract, the terminal and one operation. A row is a server kind; a step that the kind
// cannot do is named with its reason in the row, never skipped unseen. Each test prints its row
// of the table (server × step).
#include "base/encoding.hpp"
#include "src/ssh_keys.hpp"
#include "support/archive_jobs.hpp"
#include "support/dropbear_fixture.hpp"
#include "support/sftp_local.hpp"
#include "support/ssh_login.hpp"
#include "support/transfer_world.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace kvtest;
using kv::Json;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The steps of the road, in the table's order.
const std::vector<std::string> kHostKeySteps = {"trust ed25519", "trust ecdsa", "trust rsa"};
const std::vector<std::string> kLoginSteps = {"login ed25519", "login ecdsa", "login rsa", "login rsa pem",
                                              "login passphrase", "login password"};
const std::vector<std::string> kRoadSteps = {"list+read", "save",     "upload",   "download",
                                             "pack+extract", "terminal", "operation"};

// The host key type each trust step asks for, with the algorithm name known_hosts records.
struct HostKeyType {
  std::string type;       // as the fixtures name it
  std::string algorithm;  // first word of the public key line
};
const std::map<std::string, HostKeyType> kHostKeyTypes = {
    {"trust ed25519", {"ed25519", "ssh-ed25519"}},
    {"trust ecdsa", {"ecdsa", "ecdsa-sha2-nistp256"}},
    {"trust rsa", {"rsa", "ssh-rsa"}},
};

// A started server of some kind, with the client keys of its key login by kind ("ed25519",
// "ecdsa", "rsa", "rsa pem", "passphrase").
struct StartedPeer {
  std::shared_ptr<void> owner;  // keeps the server running
  const SshPeer* peer = nullptr;
  std::map<std::string, std::string> keys;
  std::string passphrase;
};

struct PeerKind {
  std::string name;
  // Starts a server whose only host key is of the given type; "" for the kind's usual set-up.
  std::function<StartedPeer(const std::string& hostKeyType)> start;
  // Steps the kind cannot do, with the reason shown in the table.
  std::map<std::string, std::string> notSupported;
  // The road runs on the key login unless the kind has none.
  TransferWorld::Login roadLogin = TransferWorld::Login::Key;
};

// The kind by its name, in the test's name and in gtest's messages, instead of its raw bytes.
void PrintTo(const PeerKind& k, std::ostream* os) { *os << k.name; }

// Client keys that the sshd fixture does not make: one set for the test process.
struct ExtraKeys {
  TempDir dir;
  std::string error;
  ExtraKeys() {
    struct Kind { const char* name; std::vector<std::string> args; } kinds[] = {
        {"ecdsa", {"-t", "ecdsa", "-b", "256"}},
        {"rsa", {"-t", "rsa", "-b", "3072"}},
        {"rsa_pem", {"-t", "rsa", "-b", "3072", "-m", "PEM"}},
    };
    for (auto& k : kinds) {
      std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", std::string("kv-interop-") + k.name, "-f",
                                       dir / k.name};
      argv.insert(argv.begin() + 1, k.args.begin(), k.args.end());
      auto r = run(argv, std::chrono::seconds(60));
      if (r.status != 0) error += r.err;
    }
  }
  static ExtraKeys& shared() {
    static ExtraKeys keys;
    return keys;
  }
};

// A new host key of `type` in `dir` (its private key file), or "" when `type` is "" (the
// fixture's own Ed25519 key).
std::string makeHostKey(const TempDir& dir, const std::string& type) {
  if (type.empty()) return "";
  const std::string path = dir / ("host_" + type);
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  run(argv, std::chrono::seconds(60));
  return path;
}

// A server that reads DIR/authorized/USER (sshd, the asyncssh server), with the extra client keys
// authorised for its key login; `hostKey` is the private host key it was given, if any.
StartedPeer withExtraKeys(std::shared_ptr<SshdFixture> f, std::shared_ptr<TempDir> keys, const std::string& hostKey) {
  ExtraKeys& extra = ExtraKeys::shared();
  if (f->ok()) {
    if (!hostKey.empty()) f->hostKeyPub = hostKey + ".pub";
    std::string authorized = readFile(f->dir + "/authorized/" + f->keyUser);
    for (const char* k : {"ecdsa", "rsa", "rsa_pem"}) authorized += readFile(extra.dir / (std::string(k) + ".pub"));
    writeFile(f->dir + "/authorized/" + f->keyUser, authorized);
  }
  StartedPeer p;
  p.peer = f.get();
  p.owner = std::make_shared<std::pair<std::shared_ptr<TempDir>, std::shared_ptr<SshdFixture>>>(keys, f);
  p.keys = {{"ed25519", f->keyPath},        {"ecdsa", extra.dir / "ecdsa"},
            {"rsa", extra.dir / "rsa"},     {"rsa pem", extra.dir / "rsa_pem"},
            {"passphrase", f->encKeyPath}};
  p.passphrase = f->encKeyPassphrase;
  return p;
}

// OpenSSH's sshd whose only host key is of `type`; `variant` as the fixture's SSHD_VARIANT.
StartedPeer startSshd(const std::string& type, const std::string& variant) {
  auto keys = std::make_shared<TempDir>();
  const std::string hostKey = makeHostKey(*keys, type);
  auto sshd = std::make_shared<SshdFixture>(hostKey.empty() ? "" : "HostKey " + hostKey, variant);
  return withExtraKeys(sshd, keys, hostKey);
}

// The asyncssh server of the given variant whose only host key is of `type`.
StartedPeer startAsyncssh(const std::string& type, const std::string& variant) {
  auto keys = std::make_shared<TempDir>();
  const std::string hostKey = makeHostKey(*keys, type);
  auto server = std::make_shared<AsyncsshFixture>(variant, hostKey.empty() ? std::vector<std::string>{}
                                                                             : std::vector<std::string>{hostKey});
  return withExtraKeys(server, keys, hostKey);
}

StartedPeer startDropbear(const std::string& type) {
  auto db = std::make_shared<DropbearFixture>(type.empty() ? "ed25519 ecdsa rsa" : type);
  StartedPeer p;
  p.peer = db.get();
  p.owner = db;
  p.keys = {{"ed25519", db->keyPath}, {"ecdsa", db->ecdsaKeyPath}, {"rsa", db->rsaKeyPath},
            {"rsa pem", db->rsaPemKeyPath}, {"passphrase", db->encKeyPath}};
  p.passphrase = db->encKeyPassphrase;
  return p;
}

const std::vector<PeerKind>& peerKinds() {
  const std::string kbdintOnly = "keyboard-interactive only: the server offers no publickey method";
  static const std::vector<PeerKind> kinds = {
      {"openssh", [](const std::string& t) { return startSshd(t, ""); }, {}},
      {"openssh_pam_kbdint", [](const std::string& t) { return startSshd(t, kPamKbdInteractive); }, {}},
      {"dropbear", startDropbear, {}},
      {"asyncssh", [](const std::string& t) { return startAsyncssh(t, "plain"); }, {}},
      {"asyncssh_no_sftp_extensions",
       [](const std::string& t) { return startAsyncssh(t, "no-sftp-extensions"); },
       {{"save", "replacing a file needs posix-rename@openssh.com; the plain rename refuses the existing file: "
                 "WRITE_FAILED, the file kept as it was"}}},
      {"asyncssh_kbdint_only",
       [](const std::string& t) { return startAsyncssh(t, "kbdint-only"); },
       {{"login ed25519", kbdintOnly},
        {"login ecdsa", kbdintOnly},
        {"login rsa", kbdintOnly},
        {"login rsa pem", kbdintOnly},
        {"login passphrase", kbdintOnly}},
       TransferWorld::Login::Password},
  };
  return kinds;
}

// A runtime of its own for the trust and login steps.
struct Runtime {
  TempDir tmp;
  RuntimeProcess rt{tmp / "data"};
  RuntimeClient c{rt.socket()};
  bool ready = rt.waitReady();

  std::string connection(const SshPeer& p, const std::string& user, const std::string& keyPath = "") {
    Json conn = {{"name", "interop"}, {"host", p.host}, {"port", p.port}, {"user", user}};
    if (!keyPath.empty()) conn["keyPath"] = keyPath;
    Json saved = c.result("connection.upsert", conn);
    return saved.is_object() ? saved["id"].get<std::string>() : "";
  }
  // Opens a session, closes it again; "" or what went wrong.
  std::string openAndClose(Json open) {
    Json r = c.call("session.open", open);
    if (!r.contains("result")) return c.errorOf(r);
    Json closed = c.call("session.close", {{"sessionId", r["result"]["id"]}});
    return closed.contains("result") ? "" : "close: " + c.errorOf(closed);
  }
};

// Host-key trust: the first open names the type's fingerprint, the confirmed one is recorded
// with the type's algorithm, and a later open needs no confirmation.
std::string trustStep(const PeerKind& kind, const HostKeyType& t) {
  StartedPeer s = kind.start(t.type);
  if (!s.peer->ok()) return s.peer->error();
  Runtime r;
  if (!r.ready) return "runtime did not start";
  const std::string user = kind.roadLogin == TransferWorld::Login::Key ? s.peer->keyUser : s.peer->passwordUser;
  const std::string id = r.connection(*s.peer, user, kind.roadLogin == TransferWorld::Login::Key ? s.keys["ed25519"] : "");
  Json open = {{"connectionId", id}};
  if (kind.roadLogin == TransferWorld::Login::Password) open["auth"] = {{"password", s.peer->password}};
  Json unknown = r.c.call("session.open", open);
  const std::string fingerprint = hostFingerprint(*s.peer);
  if (r.c.errorOf(unknown).rfind("HOST_KEY_UNKNOWN ", 0) != 0) return "first open: " + unknown.dump();
  if (unknown["error"]["details"]["fingerprint"] != fingerprint)
    return "offered " + unknown["error"]["details"]["fingerprint"].dump() + ", expected the " + t.type + " key " +
           fingerprint;
  if (unknown["error"]["details"]["host"] != s.peer->dialAddress()) return "host detail " + unknown.dump();
  open["trustFingerprint"] = fingerprint;
  if (auto e = r.openAndClose(open); !e.empty()) return "trusted open: " + e;
  const std::string known = readFile(r.tmp / "data/known_hosts");
  const std::string line = "[" + s.peer->host + "]:" + std::to_string(s.peer->port) + " " + t.algorithm + " " +
                           kv::base64Encode(hostKeyBlob(*s.peer)) + "\n";
  if (known != line) return "known_hosts holds " + known;
  open.erase("trustFingerprint");
  if (auto e = r.openAndClose(open); !e.empty()) return "open of the known host: " + e;
  return "";
}

// One login of each kind on the kind's usual server; "" per step that passed.
std::map<std::string, std::string> loginSteps(const PeerKind& kind, StartedPeer& s) {
  std::map<std::string, std::string> out;
  Runtime r;
  const std::string fingerprint = hostFingerprint(*s.peer);
  for (const auto& step : kLoginSteps) {
    if (!r.ready) {
      out[step] = "runtime did not start";
      continue;
    }
    Json open = {{"trustFingerprint", fingerprint}};
    if (step == "login password") {
      open["connectionId"] = r.connection(*s.peer, s.peer->passwordUser);
      open["auth"] = {{"password", s.peer->password}};
    } else {
      const std::string key = s.keys[step.substr(6)];
      open["connectionId"] = r.connection(*s.peer, s.peer->keyUser);
      open["auth"] = {{"keyPath", key}};
      if (step == "login passphrase") open["auth"]["passphrase"] = s.passphrase;
    }
    const std::string e = r.openAndClose(open);
    // A login the kind cannot do must be refused as a failed login, nothing else.
    if (kind.notSupported.count(step)) out[step] = e.rfind("AUTH_FAILED ", 0) == 0 ? "" : "not refused: " + e;
    else out[step] = e;
  }
  return out;
}

std::string listReadStep(TransferWorld& w, bool) {
  const std::string dir = w.folder("files");
  w.put(dir + "/note.txt", "first\n");
  Json listed = w.call("files.list", {{"path", dir}});
  if (!listed.contains("result") || listed["result"]["entries"].size() != 1 ||
      listed["result"]["entries"][0]["name"] != "note.txt")
    return "list: " + listed.dump();
  Json read = w.call("files.read", {{"path", dir + "/note.txt"}});
  if (!read.contains("result") || read["result"]["content"] != "first\n") return "read: " + read.dump();
  return read["result"]["revision"] == sha256sum(dir + "/note.txt") ? "" : "revision: " + read.dump();
}

// A save with the revision of the read, then one with the stale revision. Where the kind cannot
// replace a file, the save must be refused with the file as it was and no temporary left.
std::string saveStep(TransferWorld& w, bool refused) {
  const std::string dir = w.folder("save");
  w.put(dir + "/note.txt", "first\n");
  Json read = w.call("files.read", {{"path", dir + "/note.txt"}});
  if (!read.contains("result")) return "read: " + read.dump();
  const std::string rev = read["result"]["revision"];
  Json saved = w.call("files.write", {{"path", dir + "/note.txt"}, {"content", "second\n"}, {"revision", rev}});
  if (refused) {
    if (saved["error"].value("code", "") != "WRITE_FAILED") return "not refused: " + saved.dump();
    if (readFile(dir + "/note.txt") != "first\n") return "a refused save changed the file";
    return namesIn(dir) == std::vector<std::string>{"note.txt"} ? "" : "a temporary was left behind";
  }
  if (!saved.contains("result")) return "save: " + saved.dump();
  if (readFile(dir + "/note.txt") != "second\n") return "saved content: " + readFile(dir + "/note.txt");
  if (saved["result"]["revision"] != sha256sum(dir + "/note.txt")) return "revision: " + saved.dump();
  Json stale = w.call("files.write", {{"path", dir + "/note.txt"}, {"content", "third\n"}, {"revision", rev}});
  if (stale["error"].value("code", "") != "REVISION_CONFLICT") return "stale save: " + stale.dump();
  return readFile(dir + "/note.txt") == "second\n" ? "" : "a stale save changed the file";
}

std::string uploadStep(TransferWorld& w, bool) {
  const std::string dir = w.folder("upload");
  const std::string content = randomBytes(300000, 7);
  Json begun = w.call("files.upload.begin",
                      {{"path", dir}, {"name", "up.bin"}, {"size", static_cast<int64_t>(content.size())}});
  if (!begun.contains("result")) return "begin: " + begun.dump();
  const std::string id = begun["result"]["uploadId"];
  for (size_t at = 0; at < content.size(); at += 262144) {
    Json r = w.call("files.upload.chunk", {{"uploadId", id}, {"offset", static_cast<int64_t>(at)},
                                           {"data", kv::base64Encode(content.substr(at, 262144))}});
    if (!r.contains("result")) return "chunk: " + r.dump();
  }
  Json done = w.call("files.upload.commit", {{"uploadId", id}});
  if (!done.contains("result")) return "commit: " + done.dump();
  return readFile(dir + "/up.bin") == content ? "" : "the uploaded file differs";
}

std::string downloadStep(TransferWorld& w, bool) {
  const std::string dir = w.folder("download");
  const std::string content = randomBytes(600000, 11);
  w.put(dir + "/data.bin", content);
  Json b = w.call("files.download.begin", {{"path", dir + "/data.bin"}});
  if (!b.contains("result")) return "begin: " + b.dump();
  const std::string id = b["result"]["downloadId"];
  std::string got;
  int chunks = 0;
  for (int64_t offset = 0;;) {
    Json r = w.call("files.download.read", {{"downloadId", id}, {"offset", offset}});
    if (!r.contains("result")) return "read at " + std::to_string(offset) + ": " + r.dump();
    got += kv::base64Decode(r["result"]["data"].get<std::string>()).value_or("");
    ++chunks;
    offset = r["result"]["nextOffset"];
    if (r["result"]["eof"] == true) {
      if (r["result"]["sha256"] != sha256sum(dir + "/data.bin")) return "digest: " + r["result"].dump();
      break;
    }
  }
  if (chunks != 3) return "chunks: " + std::to_string(chunks);
  return got == content ? "" : "the downloaded bytes differ";
}

std::string archiveStep(TransferWorld& w, bool) {
  const std::string dir = w.folder("archive");
  const std::string tree = dir + "/site";
  std::filesystem::create_directories(tree + "/nested");
  w.own(tree);
  w.own(tree + "/nested");
  w.put(tree + "/nested/inner.txt", "inner");
  w.put(tree + "/big.bin", randomBytes(200000, 3));
  Json packed = runJob(w, tree, "pack");
  if (packed.value("state", "") != "completed") return "pack: " + packed.dump();
  TempDir local;
  if (auto e = downloadArchive(w, packed["archiveId"], local / "site.zip"); !e.empty()) return "zip download: " + e;
  w.put(dir + "/back.zip", readFile(local / "site.zip"));
  Json extracted = runJob(w, dir + "/back.zip", "extract");
  if (extracted.value("state", "") != "completed") return "extract: " + extracted.dump();
  auto diff = run({"diff", "-r", tree, dir + "/back"});
  return diff.status == 0 ? "" : "the extracted tree differs: " + diff.out;
}

std::string terminalStep(TransferWorld& w, bool) {
  int64_t cursor = 0;
  if (auto e = w.errorOf(w.call("session.write", {{"data", "echo kv-term-$((6*7))\n"}})); !e.empty()) return "write: " + e;
  if (!has(w.c().readUntil(w.session(), cursor, [](const std::string& t) { return has(t, "kv-term-42"); }), "kv-term-42"))
    return "no echo of the written command";
  if (auto e = w.errorOf(w.call("session.resize", {{"cols", 123}, {"rows", 45}})); !e.empty()) return "resize: " + e;
  w.call("session.write", {{"data", "stty size\n"}});
  if (!has(w.c().readUntil(w.session(), cursor, [](const std::string& t) { return has(t, "45 123"); }), "45 123"))
    return "the terminal did not take the new size";
  return "";
}

std::string operationStep(TransferWorld& w, bool) {
  Json op = w.call("operation.run", {{"command", "echo kv-op-$((2+3)); exit 4"}});
  if (!op.contains("result")) return "run: " + op.dump();
  Json done = w.c().waitOperation(op["result"]["id"]);
  if (done.value("status", "") != "failed") return "status: " + done.dump();
  if (done["exitCode"] != 4 || !has(done.value("output", ""), "kv-op-5")) return "result: " + done.dump();
  return "";
}

class Interop : public testing::TestWithParam<PeerKind> {};

TEST_P(Interop, TheMainRoadPassesOnEveryServerKind) {
  const PeerKind& kind = GetParam();
  std::map<std::string, std::string> cells;  // step → "" (passed) or the failure
  for (const auto& step : kHostKeySteps)
    if (!kind.notSupported.count(step)) cells[step] = trustStep(kind, kHostKeyTypes.at(step));

  StartedPeer s = kind.start("");
  ASSERT_TRUE(s.peer->ok()) << s.peer->error();
  for (auto& [step, cell] : loginSteps(kind, s)) cells[step] = cell;

  TransferWorld w(*s.peer, std::nullopt, kind.roadLogin);
  ASSERT_TRUE(w.ready()) << "no session for the road";
  // Each step is told whether the kind cannot do it (then it checks the refusal).
  const std::map<std::string, std::function<std::string(TransferWorld&, bool)>> road = {
      {"list+read", listReadStep},   {"save", saveStep},         {"upload", uploadStep},
      {"download", downloadStep},    {"pack+extract", archiveStep}, {"terminal", terminalStep},
      {"operation", operationStep},
  };
  for (const auto& step : kRoadSteps) cells[step] = road.at(step)(w, kind.notSupported.count(step) != 0);

  std::string row = "| " + kind.name + " |";
  for (const auto* steps : {&kHostKeySteps, &kLoginSteps, &kRoadSteps}) {
    for (const auto& step : *steps) {
      auto na = kind.notSupported.find(step);
      if (na != kind.notSupported.end() && !cells.count(step)) {
        row += " n/a: " + na->second + " |";
        continue;
      }
      EXPECT_EQ(cells[step], "") << kind.name << ", " << step;
      if (na != kind.notSupported.end()) row += cells[step].empty() ? " n/a (refused): " + na->second + " |" : " FAIL |";
      else row += cells[step].empty() ? " pass |" : " FAIL |";
    }
  }
  std::string head = "| server |", rule = "|---|";
  for (const auto* steps : {&kHostKeySteps, &kLoginSteps, &kRoadSteps})
    for (const auto& step : *steps) {
      head += " " + step + " |";
      rule += "---|";
    }
  std::cout << head << "\n" << rule << "\n" << row << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop, testing::ValuesIn(peerKinds()),
                         [](const testing::TestParamInfo<PeerKind>& info) { return info.param.name; });

}  // namespace
