/*
 * Runs a fake cloud service as a Python child process and a runtime pointed at it through
 * environment variables. FakeCloud takes its certificate from the shared set, learns its two ports
 * from files the child writes, and is steered by curl requests to the control port. CloudRuntime
 * then sends each call through a new client on the runtime's socket.
 */
#include "support/fake_cloud.hpp"

#include "support/runtime_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <thread>

namespace kvtest {
namespace {

const std::string kFixtures = std::string(KV_SOURCE_DIR) + "/tests/fixtures";

// 0 means "not there yet": it stands for a missing file, an empty one and text that is no number,
// so the caller can simply poll.
int readPort(const std::string& path) {
  std::string text = readFile(path);
  try {
    return text.empty() ? 0 : std::stoi(text);
  } catch (...) {
    return 0;
  }
}

}  // namespace

const CloudCerts& CloudCerts::shared() {
  // Lives as long as the test binary, and goes with it: the folder holds the CA's private key. A
  // forked child that exits leaves it to the process that made it.
  static TempDir* dir = new TempDir();
  static const pid_t owner = getpid();
  static CloudCerts certs = [] {
    std::atexit([] {
      if (getpid() == owner) delete dir;
    });
    CloudCerts c{dir->path() + "/certs"};
    auto r = run({kFixtures + "/fake_cloud_certs.sh", c.dir}, std::chrono::seconds(60));
    // An empty folder name is the sign of failure that FakeCloud's constructor checks.
    if (r.status != 0) c.dir.clear();
    return c;
  }();
  return certs;
}

FakeCloud::FakeCloud(const std::string& certName) {
  const CloudCerts& certs = CloudCerts::shared();
  if (certs.dir.empty()) {
    error_ = "the test certificates could not be made";
    return;
  }
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"python3", kFixtures + "/fake_cloud.py", "--cert", certs.dir + "/" + certName + ".pem",
                               "--key", certs.dir + "/" + certName + ".key", "--dir", tmp_.path()},
      tmp_.path());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    port_ = readPort(tmp_ / "port");
    if (port_) break;
    // A child that has already exited will write no port, so waiting out the 60 seconds would be
    // pointless.
    if (child_->wait(std::chrono::milliseconds(0))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This is read once, without a wait, so the service must have written it by the time its port
  // file can be read.
  controlPort_ = readPort(tmp_ / "control-port");
  if (!port_ || !controlPort_) error_ = "the fake cloud did not start: " + child_->stderrText();
}

FakeCloud::~FakeCloud() { stop(); }

void FakeCloud::stop() {
  if (!child_) return;
  // SIGTERM leaves the service 10 seconds to end before SIGKILL. The reset makes a second stop(),
  // such as the destructor's, do nothing.
  child_->signal(SIGTERM);
  if (!child_->wait(std::chrono::seconds(10))) child_->signal(SIGKILL);
  child_.reset();
}

kv::Json FakeCloud::control(const std::string& method, const std::string& path, const kv::Json& body) {
  std::vector<std::string> argv = {"curl", "-s", "-m", "30", "-X", method,
                                   "http://127.0.0.1:" + std::to_string(controlPort_) + path};
  // A null body, the default, sends no data at all. An answer that is not JSON comes back as null.
  if (!body.is_null()) {
    argv.push_back("--data-binary");
    argv.push_back(body.dump());
  }
  auto r = run(argv, std::chrono::seconds(40));
  auto parsed = kv::parseJSON(r.out);
  return parsed ? *parsed : kv::Json();
}

void FakeCloud::fault(const kv::Json& f) { control("POST", "/faults", f); }

kv::Json FakeCloud::log() { return control("GET", "/log"); }

CloudRuntime::CloudRuntime(const std::string& dataDir, const std::string& base, const std::string& caFile,
                           const std::string& binary) {
  // The runtime inherits the test's environment.
  setenv("KESTRELVANE_TEST_CLOUD_BASE", base.c_str(), 1);
  // Both variables must be set before the process is started, as it gets its environment then.
  // They stay set in the test process, so children started later see them too.
  setenv("KESTRELVANE_TEST_CLOUD_CA", caFile.c_str(), 1);
  process_ = std::make_unique<RuntimeProcess>(dataDir, "", binary);
}

kv::Json CloudRuntime::call(const std::string& method, const kv::Json& params) {
  return RuntimeClient(socket()).call(method, params);
}

std::string CloudRuntime::errorOf(const std::string& method, const kv::Json& params) {
  RuntimeClient c(socket());
  return c.errorOf(c.call(method, params));
}

kv::Json CloudRuntime::result(const std::string& method, const kv::Json& params) {
  return RuntimeClient(socket()).result(method, params);
}

}  // namespace kvtest
