// The hidden working folders of extractions (".kestrelvane-" and 24 lowercase hex digits, beside
// the archive), and their removal.
//
// Each working folder is recorded in the data folder ("extract-folders.json": the server's login
// and the folder's path) before it is made, and crossed off once it is committed under the chosen
// name or removed. A run that was killed in between leaves its folder recorded: the next
// extraction or the next session to that server removes it, as a whole tree, and crosses it off.
// Folders of extractions that are running in this process are never touched.
//
// Locks: WorkdirRecord::mu is a leaf lock, held for the read and the write of the record file
// (local disk only), never across SFTP work.
#pragma once

#include "base/errors.hpp"
#include "src/sftp_access.hpp"
#include "src/ssh_engine.hpp"

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

class SftpClient;

inline constexpr std::string_view kWorkdirRecordFile = "extract-folders.json";
// Folders kept in the record; past this the oldest are forgotten.
inline constexpr size_t kMaxRecordedWorkdirs = 1024;

// A path an extraction created, and whether it made it as a folder.
struct Created {
  std::string path;
  bool folder;
};

// Removes the created paths, newest first, then `root`; true when nothing is left of `root`.
bool removeCreated(SftpClient& c, const std::vector<Created>& created, const std::string& root, Deadline d);

// A working folder's name: ".kestrelvane-" and 24 lowercase hex digits.
bool isWorkdirName(std::string_view name);

struct WorkdirRecord {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> live;  // mu: (login, path) of running extractions
};

// Records the folder (as live) before it is made; an error when the record cannot be written, and
// then the folder must not be made.
Err noteWorkdir(WorkdirRecord& r, const std::string& dataDir, const std::string& login, const std::string& path);
// The extraction is done with the folder. `gone`: committed or removed, so it leaves the record;
// otherwise it stays there for a later sweep.
void releaseWorkdir(WorkdirRecord& r, const std::string& dataDir, const std::string& login, const std::string& path,
                    bool gone);
// Recorded folders of the login that no running extraction holds.
std::vector<std::string> strayWorkdirs(WorkdirRecord& r, const std::string& dataDir, const std::string& login);
// Removes every stray folder of the login through `c` and crosses off those that are gone; returns
// those that are still there.
std::vector<std::string> sweepWorkdirs(WorkdirRecord& r, const std::string& dataDir, const std::string& login,
                                       SftpClient& c, Deadline d);
// After a session to a server has opened: the strays of its login are swept on a fresh SFTP
// channel of the session, in a task of `startTask`; nothing is started when there are none.
void sweepWorkdirsLater(WorkdirRecord& r, const TaskStarter& startTask, const std::string& dataDir,
                        const SessionPtr& s);

}  // namespace kv
