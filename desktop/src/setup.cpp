/*
 * Prepares the application state at start. setup_app queues the links of the command line, readies
 * the data directory, starts the update loop and fills the RuntimeService record that the runtime
 * commands use; the first error ends it. It does not start the runtime.
 */
#include "desktop/src/setup.hpp"

#include "desktop/src/runtime_service.hpp"
#include "desktop/src/server_import.hpp"
#include "desktop/src/transport.hpp"
#include "desktop/src/updater_flow.hpp"
#include "platform/identity.hpp"
#include "platform/private_fs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv::desktop {

// lstat does not follow a symbolic link, so a link at path fails the directory test even when it
// leads to a directory.
Err prepare_data_dir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error::plain("App data directory cannot be a reparse point");
  } else if (errno == ENOENT) {
    if (auto err = EnsurePrivateDir(path)) return err;
  } else {
    return Error::plain(osErrorText(errno));
  }
  // The path may change after lstat, so O_NOFOLLOW refuses a link again, and owner and mode are
  // then checked and set on this descriptor, not by path.
  UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Error::plain("App data directory cannot be a reparse point");
    return Error::plain(osErrorText(errno));
  }
  if (fstat(dir.get(), &st) != 0) return Error::plain(osErrorText(errno));
  if (st.st_uid != getuid()) return Error::plain("App data directory must belong to this user");
  // The mask includes the set-id and sticky bits, so 01700 is reset to 0700 just as 0755 is.
  if ((st.st_mode & 07777) != 0700 && fchmod(dir.get(), 0700) != 0) return Error::plain(osErrorText(errno));
  return std::nullopt;
}

Result<std::string> resourceDir() {
  char buf[PATH_MAX];
  if (!realpath("/proc/self/exe", buf)) return Error::plain(osErrorText(errno));
  return parentDir(buf);
}

Err setup_app(AppState& app, const std::vector<std::string>& commandLine) {
  app.commandLine = commandLine;
  // Needs app.imports to be set already.
  queue_server_links(app, commandLine);

  auto dataDir = DefaultDataDir();
  if (!dataDir) return dataDir.error();
  if (auto err = prepare_data_dir(*dataDir)) return err;

  // Self-updater: the settings read, its state, the automatic loop.
  app.updates = makeUpdateState(*dataDir, app.updaterConfig ? *app.updaterConfig : buildUpdaterConfig());
  start_automatic_update_loop(app, app.updates);

  auto pipe = expected_runtime_pipe();
  if (!pipe) return *pipe.error;
  auto resources = resourceDir();
  if (!resources) return resources.error();

  auto rt = std::make_shared<RuntimeService>();
  rt->base_info.platform = "linux";
  rt->base_info.version = kDesktopVersion;
  rt->base_info.dataDir = *dataDir;
  rt->base_info.socketPath = pipe.value;
  rt->base_info.mcpPath = *resources + "/" + kMcpProgram;
  rt->base_info.bundledRuntimeVersion = kBundledRuntimeVersion;
  rt->pipe = pipe.value;
  rt->data_dir = *dataDir;
  rt->service_program = *resources + "/" + kRuntimeProgram;
  // Published last, once filled: after an earlier error the runtime commands find no record from
  // this call.
  app.runtime = std::move(rt);
  return std::nullopt;
}

}  // namespace kv::desktop
