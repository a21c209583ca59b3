/*
 * Answers lookups of RPC method names from two constant tables, one of exact names and one of
 * prefixes. Each search walks its table from the front and returns the first match, or null. The
 * pointers lead to constants with static storage, so callers may keep them and must not free them.
 * findMethodPrefix also claims names that have a row, so only findMethodInfo tells whether a name
 * is known.
 */
#include "base/methods.hpp"

namespace kv {
namespace {

// A constant declared in the header is found only once it is listed here; until then
// findMethodInfo returns null for its name and mcpAllowed refuses it, whatever its mcp column
// says.
constexpr const MethodInfo* kMethods[] = {
    &method::kUpdatePrepare,
    &method::kUpdateCancel,
    &method::kUpdateShutdown,
    &method::kCloudStatus,
    &method::kCloudLogin,
    &method::kCloudRegister,
    &method::kCloudLogout,
    &method::kCloudRevoke,
    &method::kCloudDevices,
    &method::kCloudPassword,
    &method::kCloudConfigure,
    &method::kCloudSync,
    &method::kCloudVaultStatus,
    &method::kCloudVaultEnable,
    &method::kCloudVaultUnlock,
    &method::kCloudVaultLock,
    &method::kCloudVaultSync,
    &method::kCloudVaultConfigure,
    &method::kFilesUploadBegin,
    &method::kFilesUploadChunk,
    &method::kFilesUploadCommit,
    &method::kFilesUploadCancel,
    &method::kFilesDownloadBegin,
    &method::kFilesDownloadRead,
    &method::kFilesDownloadCancel,
    &method::kFilesArchiveBegin,
    &method::kFilesArchiveStatus,
    &method::kFilesArchiveCancel,
    &method::kFilePinList,
    &method::kFilePinUpsert,
    &method::kFilePinDelete,
    &method::kFileHistoryList,
    &method::kFileHistoryRead,
    &method::kKeyList,
    &method::kKeyGenerate,
    &method::kConnectionList,
    &method::kConnectionUpsert,
    &method::kConnectionDelete,
    &method::kKeyInstall,
    &method::kSessionOpen,
    &method::kSessionList,
    &method::kSessionRead,
    &method::kSessionWrite,
    &method::kSessionResize,
    &method::kSessionPolicy,
    &method::kSessionTakeover,
    &method::kSessionClose,
    &method::kOperationGet,
    &method::kOperationList,
    &method::kOperationApprove,
    &method::kOperationInterrupt,
    &method::kOperationRun,
    &method::kFilesList,
    &method::kFilesRead,
    &method::kFilesWrite,
    &method::kHealthGet,
    &method::kPresetList,
    &method::kPresetPrepare,
    &method::kMetricsGet,
    &method::kNetworkGet,
    &method::kProjectList,
    &method::kProjectUpsert,
    &method::kProjectDelete,
    &method::kProjectContext,
    &method::kProjectHistory,
    &method::kProjectRestore,
    &method::kProjectActivity,
    &method::kProjectActivityAppend,
    &method::kProjectRunbookPrepare,
};

// Order decides the match: "cloud.vault.x" starts with both "cloud.vault." and "cloud.", so the
// longer prefix must stand first for the vault family to claim it.
constexpr const MethodPrefix* kPrefixes[] = {
    &method::kCloudVaultPrefix, &method::kCloudPrefix,   &method::kUploadPrefix,
    &method::kDownloadPrefix,   &method::kArchivePrefix,
};

}  // namespace

std::span<const MethodInfo* const> methodTable() { return kMethods; }

const MethodInfo* findMethodInfo(std::string_view name) {
  for (const MethodInfo* m : kMethods)
    if (m->name == name) return m;
  return nullptr;
}

bool mcpAllowed(std::string_view name) {
  const MethodInfo* m = findMethodInfo(name);
  // The null test comes first, so an unknown name is refused without reading a row.
  return m && m->mcp;
}

const MethodPrefix* findMethodPrefix(std::string_view name) {
  for (const MethodPrefix* p : kPrefixes)
    if (name.starts_with(p->prefix)) return p;
  return nullptr;
}

}  // namespace kv
