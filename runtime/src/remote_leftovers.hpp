// What a killed run leaves on a server, recorded so that it can be removed later: the hidden
// working folders of extractions (".kestrelvane-" and 24 lowercase hex digits, beside the archive)
// and the temporaries of uploads (".kestrelvane-upload-" and 24 lowercase hex digits, beside the
// file to be).
//
// Each is recorded in the data folder ("remote-leftovers.json": the server's login and the path)
// before it is made, and crossed off once it is committed under its real name or removed. A run
// that was killed in between leaves it recorded: the next extraction or the next session to that
// server removes it (a folder as a whole tree) and crosses it off. What an extraction or an
// upload of this process still holds is never touched.
//
// Locks: RemoteLeftoverRecord::mu is a leaf lock, held for the read and the write of the record file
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

inline constexpr std::string_view kRemoteLeftoverRecordFile = "remote-leftovers.json";
// Paths kept in the record; past this the oldest are forgotten.
inline constexpr size_t kMaxRemoteLeftovers = 1024;

// A path an extraction created, and whether it made it as a folder.
struct Created {
  std::string path;
  bool folder;
};

// Removes the created paths, newest first, then `root`; true when nothing is left of `root`.
bool removeCreated(SftpClient& c, const std::vector<Created>& created, const std::string& root, Deadline d);

// A working folder's name: ".kestrelvane-" and 24 lowercase hex digits.
bool isWorkdirName(std::string_view name);
// An upload temporary's name: ".kestrelvane-upload-" and 24 lowercase hex digits.
bool isUploadTempName(std::string_view name);

struct RemoteLeftoverRecord {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> live;  // mu: (login, path) held by this process
};

// Records the path (as held) before it is made; an error when the record cannot be written, and
// then it must not be made.
Err noteRemoteLeftover(RemoteLeftoverRecord& r, const std::string& dataDir, const std::string& login, const std::string& path);
// This process is done with the path. `gone`: committed or removed, so it leaves the record;
// otherwise it stays there for a later sweep.
void releaseRemoteLeftover(RemoteLeftoverRecord& r, const std::string& dataDir, const std::string& login, const std::string& path,
                    bool gone);
// Recorded paths of the login that this process does not hold.
std::vector<std::string> strayRemoteLeftovers(RemoteLeftoverRecord& r, const std::string& dataDir, const std::string& login);
// Removes every stray of the login through `c` and crosses off those that are gone; returns those
// that are still there.
std::vector<std::string> sweepRemoteLeftovers(RemoteLeftoverRecord& r, const std::string& dataDir, const std::string& login,
                                       SftpClient& c, Deadline d);
// After a session to a server has opened: the strays of its login are swept on a fresh SFTP
// channel of the session, in a task of `startTask`; nothing is started when there are none.
void sweepRemoteLeftoversLater(RemoteLeftoverRecord& r, const TaskStarter& startTask, const std::string& dataDir,
                        const SessionPtr& s);

}  // namespace kv
