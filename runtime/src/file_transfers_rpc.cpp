// files.download.* and files.archive.*: the family's rows over the transfer table, and the names
// under its prefixes that are no row.
#include "src/file_transfers_rpc.hpp"

#include "base/json.hpp"
#include "src/file_archives.hpp"
#include "src/file_transfers.hpp"
#include "src/server.hpp"

namespace kv {
namespace {

// Starting a download needs the task starter as well as the transfer table, so it has its own
// adapter instead of going through stateStep.
Result<Json> beginDownloadMethod(FamilyCall<TransferState>& c, const SessionPtr& s, const TransferParams& p) {
  return beginDownload(c.state, c.services.taskStarter(), s, p);
}
// An archive job is given the data directory on top of what a download gets.
Result<Json> beginArchiveMethod(FamilyCall<TransferState>& c, const SessionPtr& s, const TransferParams& p) {
  return beginArchive(c.state, c.services.taskStarter(), c.services.dataDirectory(), s, p);
}
// Adapts a step that needs only the table, the session and the parameters. The step is a template
// argument, so each use, such as stateStep<readDownload>, is a plain function of the form
// withParams takes.
template <Result<Json> (*Step)(TransferState&, const SessionPtr&, const TransferParams&)>
Result<Json> stateStep(FamilyCall<TransferState>& c, const SessionPtr& s, const TransferParams& p) {
  return Step(c.state, s, p);
}
// A cancel yields only an error or nothing; nothing becomes {"ok": true}, so the caller still gets
// a result object.
Result<Json> done(Err err) {
  if (err) return *err;
  return Json{{"ok", true}};
}
// The session object goes unused: the cancel is matched by the download ID and session ID sent in
// the parameters.
Result<Json> cancelDownloadMethod(FamilyCall<TransferState>& c, const SessionPtr&, const TransferParams& p) {
  return done(cancelDownload(c.state, p.downloadId, p.sessionId));
}
Result<Json> cancelArchiveMethod(FamilyCall<TransferState>& c, const SessionPtr&, const TransferParams& p) {
  return done(cancelArchive(c.state, p.jobId, p.sessionId));
}
const MethodRow kRows[] = {
    {method::kFilesDownloadBegin, familyRow<TransferState, withParams<decodeTransferParams, beginDownloadMethod>>},
    {method::kFilesDownloadRead, familyRow<TransferState, withParams<decodeTransferParams, stateStep<readDownload>>>},
    {method::kFilesDownloadCancel, familyRow<TransferState, withParams<decodeTransferParams, cancelDownloadMethod>>},
    {method::kFilesArchiveBegin, familyRow<TransferState, withParams<decodeTransferParams, beginArchiveMethod>>},
    {method::kFilesArchiveStatus, familyRow<TransferState, withParams<decodeTransferParams, stateStep<archiveStatus>>>},
    {method::kFilesArchiveCancel, familyRow<TransferState, withParams<decodeTransferParams, cancelArchiveMethod>>},
};
// The prefix is a template argument so that one function serves both prefix rows, each answering
// with its own text. The parameters are decoded first here too, as for a real method.
template <const MethodPrefix& Prefix>
Result<Json> unknown(MethodCall&, const SessionPtr&, const TransferParams&) {
  return RPCError::methodNotFound(Prefix.unknown);
}
const PrefixRow kPrefixRows[] = {{method::kDownloadPrefix, familyRow<TransferState, withParams<decodeTransferParams, unknown<method::kDownloadPrefix>>>},
                                 {method::kArchivePrefix, familyRow<TransferState, withParams<decodeTransferParams, unknown<method::kArchivePrefix>>>}};

}  // namespace

// The inner call picks the overload that takes the transfer table, so this does not call itself.
void closeSessionFileTransfers(Server& server, const SessionPtr& s) { closeSessionFileTransfers(server.transfers(), s); }

void closeSessionFileTransfersAndWait(Server& server, const SessionPtr& s, std::chrono::milliseconds limit) {
  closeSessionFileTransfersAndWait(server.transfers(), s, limit);
}

// The span points at a static array and stays valid for the life of the program.
std::span<const MethodRow> transferMethods() { return kRows; }
std::span<const PrefixRow> transferPrefixes() { return kPrefixRows; }

}  // namespace kv
