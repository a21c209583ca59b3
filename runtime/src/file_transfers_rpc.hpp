// files.download.* and files.archive.*: the transfer family's rows of the method table.
#pragma once

#include "src/method_rows.hpp"
#include "src/session.hpp"

#include <chrono>
#include <span>

namespace kv {

class Server;

// The downloads and archive jobs of a session object are cancelled (in the background on a
// session's close; AndWait waits for its jobs to stop within the limit).
void closeSessionFileTransfers(Server& server, const SessionPtr& s);
void closeSessionFileTransfersAndWait(Server& server, const SessionPtr& s, std::chrono::milliseconds limit);

std::span<const MethodRow> transferMethods();   // files.download.*, files.archive.*
std::span<const PrefixRow> transferPrefixes();  // names under those prefixes that are no row

}  // namespace kv
