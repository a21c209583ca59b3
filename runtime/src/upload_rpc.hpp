// files.upload.*: the upload methods, and the cancel of uploads at shutdown and session close.
#pragma once

#include "src/method_rows.hpp"
#include "src/session.hpp"

#include <span>

namespace kv {

class Server;

// An upload is live (the update handshake). Takes the uploads' mu.
bool anyUploadActive(UploadState& uploads);
// Cancel every upload, or every upload of one session object (shutdown, session close).
void closeUploads(Server& server);
void closeSessionUploads(Server& server, const SessionPtr& s);

std::span<const MethodRow> uploadMethods();    // files.upload.*
std::span<const PrefixRow> uploadPrefixes();   // names under files.upload. that are no row

}  // namespace kv
