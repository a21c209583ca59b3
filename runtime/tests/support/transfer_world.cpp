#include "support/transfer_world.hpp"

#include "support/in_process_runtime.hpp"
#include "support/ssh_login.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kvtest {

FilterSshd::FilterSshd(const std::string& script, const std::string& args) {
  chmod(scripts_.path().c_str(), 0755);
  const std::string fixtures = std::string(KV_SOURCE_DIR) + "/tests/fixtures/";
  std::filesystem::copy_file(fixtures + script, scripts_ / "filter.py");
  std::filesystem::copy_file(fixtures + "sftp_filter.py", scripts_ / "sftp_filter.py");  // the shared relay
  chmod((scripts_ / "filter.py").c_str(), 0755);
  chmod((scripts_ / "sftp_filter.py").c_str(), 0644);
  std::string line = "Subsystem sftp /usr/bin/python3 " + (scripts_ / "filter.py");
  if (!args.empty()) line += " " + args;
  sshd_ = std::make_unique<SshdFixture>(line);
}

TransferWorld::TransferWorld(const SshPeer& f, std::optional<kv::TransferTimes> times, Login login) : f_(f) {
  if (!f.ok()) return;
  const std::string& user = login == Login::Key ? f.keyUser : login == Login::Rc ? f.rcUser : f.passwordUser;
  if (struct passwd* pw = getpwnam(user.c_str())) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
  }
  std::string socket;
  if (times) {
    inProcess_ = std::make_unique<InProcessRuntime>(tmp_ / "data", *times);
    socket = inProcess_->socket();
    if (socket.empty()) return;
  } else {
    rt_ = std::make_unique<RuntimeProcess>(tmp_ / "data");
    if (!rt_->waitReady()) return;
    socket = rt_->socket();
  }
  c_ = std::make_unique<RuntimeClient>(socket);
  kv::Json conn = {{"name", "transfers"}, {"host", f.host}, {"port", f.port}, {"user", user}};
  if (login != Login::Password) conn["keyPath"] = f.keyPath;
  kv::Json saved = c_->result("connection.upsert", conn);
  if (!saved.is_object()) return;
  open_ = {{"connectionId", saved["id"]}, {"trustFingerprint", hostFingerprint(f)}};
  if (login == Login::Password) open_["auth"] = {{"password", f.password}};
  session_ = openSession();
}

TransferWorld::~TransferWorld() {
  std::error_code ec;
  for (auto& d : folders_) std::filesystem::remove_all(d, ec);
}

std::string TransferWorld::openSession() {
  kv::Json s = c_->result("session.open", open_);
  return s.is_object() ? s["id"].get<std::string>() : "";
}

bool TransferWorld::killAndRestart() {
  if (!rt_) return false;
  rt_->child().signal(SIGKILL);
  if (!rt_->child().wait(std::chrono::seconds(10))) return false;
  c_.reset();
  rt_.reset();
  rt_ = std::make_unique<RuntimeProcess>(tmp_ / "data");
  if (!rt_->waitReady()) return false;
  c_ = std::make_unique<RuntimeClient>(rt_->socket());
  session_ = openSession();
  return !session_.empty();
}

kv::Json TransferWorld::call(const std::string& method, kv::Json params, const std::string& actor) {
  if (!params.contains("sessionId")) params["sessionId"] = session_;
  return c_->call(method, params, actor, actor == "mcp" ? "agent-1" : "");
}

std::string TransferWorld::folder(const std::string& tag) {
  static int counter = 0;
  std::string dir = home_ + "/kv-tr-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  own(dir);
  folders_.push_back(dir);
  return dir;
}

void TransferWorld::put(const std::string& path, const std::string& content, mode_t mode) {
  writeFile(path, content);
  chmod(path.c_str(), mode);
  own(path);
}

void TransferWorld::own(const std::string& path) { [[maybe_unused]] int rc = lchown(path.c_str(), uid_, gid_); }

std::vector<std::string> uploadTemporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(".kestrelvane-upload-", 0) == 0) found.push_back(e.path());
  return found;
}

std::string sha256sum(const std::string& path) {
  auto r = run({"sha256sum", path});
  return r.out.substr(0, 64);
}

}  // namespace kvtest
