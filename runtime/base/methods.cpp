#include "base/methods.hpp"

#include <array>

namespace kv {
namespace {

using R = MethodRoute;
using F = MethodFamily;

constexpr MethodInfo kMethods[] = {
    // name                         mcp    route       wake   family
    {"update.prepare",              false, R::Update,  false},
    {"update.cancel",               false, R::Update,  false},
    {"update.shutdown",             false, R::Update,  false},
    {"cloud.status",                false, R::Family,  false, F::Cloud},
    {"cloud.login",                 false, R::Family,  true,  F::Cloud},
    {"cloud.register",              false, R::Family,  true,  F::Cloud},
    {"cloud.logout",                false, R::Family,  false, F::Cloud},
    {"cloud.revoke",                false, R::Family,  false, F::Cloud},
    {"cloud.devices",               false, R::Family,  false, F::Cloud},
    {"cloud.password",              false, R::Family,  false, F::Cloud},
    {"cloud.configure",             false, R::Family,  true,  F::Cloud},
    {"cloud.sync",                  false, R::Family,  true,  F::Cloud},
    {"cloud.vault.status",          false, R::Family,  false, F::Cloud},
    {"cloud.vault.enable",          false, R::Family,  true,  F::Cloud},
    {"cloud.vault.unlock",          false, R::Family,  true,  F::Cloud},
    {"cloud.vault.lock",            false, R::Family,  true,  F::Cloud},
    {"cloud.vault.sync",            false, R::Family,  true,  F::Cloud},
    {"cloud.vault.configure",       false, R::Family,  true,  F::Cloud},
    {"files.upload.begin",          false, R::Family,  false, F::Upload},
    {"files.upload.chunk",          false, R::Family,  false, F::Upload},
    {"files.upload.commit",         false, R::Family,  false, F::Upload},
    {"files.upload.cancel",         false, R::Family,  false, F::Upload},
    {"files.download.begin",        false, R::Family,  false, F::FileTransfer},
    {"files.download.read",         false, R::Family,  false, F::FileTransfer},
    {"files.download.cancel",       false, R::Family,  false, F::FileTransfer},
    {"files.archive.begin",         false, R::Family,  false, F::FileTransfer},
    {"files.archive.status",        false, R::Family,  false, F::FileTransfer},
    {"files.archive.cancel",        false, R::Family,  false, F::FileTransfer},
    {"file.pin.list",               true,  R::Family,  false, F::FileWorkspace},
    {"file.pin.upsert",             false, R::Family,  false, F::FileWorkspace},
    {"file.pin.delete",             false, R::Family,  false, F::FileWorkspace},
    {"file.history.list",           true,  R::Family,  false, F::FileWorkspace},
    {"file.history.read",           true,  R::Family,  false, F::FileWorkspace},
    {"key.list",                    false, R::Plain,   false},
    {"key.generate",                false, R::Plain,   true},
    {"connection.list",             true,  R::Plain,   false},
    {"connection.upsert",           false, R::Plain,   true},
    {"connection.delete",           false, R::Plain,   true},
    {"session.open",                false, R::Plain,   true},
    {"session.list",                true,  R::Plain,   false},
    {"operation.get",               true,  R::Plain,   false},
    {"operation.list",              false, R::Plain,   false},
    {"operation.approve",           false, R::Plain,   false},
    {"operation.interrupt",         true,  R::Plain,   false},
    {"health.get",                  true,  R::Plain,   false},
    {"preset.list",                 true,  R::Plain,   false},
    {"preset.prepare",              true,  R::Plain,   false},
    {"project.list",                true,  R::Plain,   false},
    {"project.upsert",              true,  R::Plain,   true},
    {"project.delete",              true,  R::Plain,   true},
    {"project.context",             true,  R::Plain,   false},
    {"project.history",             true,  R::Plain,   false},
    {"project.restore",             true,  R::Plain,   true},
    {"project.activity",            true,  R::Plain,   false},
    {"project.activity.append",     true,  R::Plain,   false},
    {"project.runbook.prepare",     true,  R::Plain,   false},
    {"session.read",                true,  R::Session, false},
    {"session.write",               false, R::Session, false},
    {"session.resize",              false, R::Session, false},
    {"session.policy",              false, R::Session, false},
    {"session.takeover",            false, R::Session, false},
    {"session.close",               false, R::Session, false},
    {"operation.run",               true,  R::Session, false},
    {"files.list",                  false, R::Session, false},
    {"files.read",                  true,  R::Session, false},
    {"files.write",                 false, R::Session, false},
    {"key.install",                 false, R::Session, true},
    {"metrics.get",                 false, R::Session, false},
    {"network.get",                 false, R::Session, false},
};

struct FamilyPrefix {
  std::string_view prefix;
  MethodFamily family;
};
// The prefix families in the order they are tried; the file workspace claims exact names only.
constexpr FamilyPrefix kFamilyPrefixes[] = {
    {"cloud.", F::Cloud},
    {"files.upload.", F::Upload},
    {"files.download.", F::FileTransfer},
    {"files.archive.", F::FileTransfer},
};

}  // namespace

std::span<const MethodInfo> methodTable() { return kMethods; }

const MethodInfo* findMethodInfo(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

bool mcpAllowed(std::string_view name) {
  const MethodInfo* m = findMethodInfo(name);
  return m && m->mcp;
}

bool wakesCloud(std::string_view name) {
  const MethodInfo* m = findMethodInfo(name);
  return m && m->wake;
}

MethodFamily claimingFamily(std::string_view name) {
  for (const auto& f : kFamilyPrefixes)
    if (name.starts_with(f.prefix)) return f.family;
  const MethodInfo* m = findMethodInfo(name);
  if (m && m->family == F::FileWorkspace) return F::FileWorkspace;
  return F::None;
}

const char* unknownFamilyMethod(MethodFamily family, std::string_view name) {
  switch (family) {
    case F::Cloud:
      return name.starts_with("cloud.vault.") ? "Unknown credential vault method" : "Unknown cloud method";
    case F::Upload:
      return "Unknown upload method";
    case F::FileTransfer:
      return "Unknown file transfer method";
    case F::FileWorkspace:
    case F::None:
      break;
  }
  return "Unknown method";
}

}  // namespace kv
