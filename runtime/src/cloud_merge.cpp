#include "src/cloud_merge.hpp"

#include <map>
#include <set>
#include <utility>

namespace kv {
namespace {

template <class T>
using Entities = std::map<std::string, std::pair<std::string, const T*>>;

template <class T>
Entities<T> entities(const std::vector<T>& list) {
  Entities<T> out;
  for (const auto& e : list) {
    auto text = canonicalJSON(e);
    out[e.ID] = {text ? std::move(*text) : std::string(), &e};
  }
  return out;
}

template <class T>
const std::pair<std::string, const T*>* find(const Entities<T>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

template <class T>
bool same(const std::pair<std::string, const T*>* a, const std::pair<std::string, const T*>* b) {
  if (!a || !b) return a == b;
  return a->first == b->first;
}

template <class T>
void mergeKind(const char* kind, const std::vector<T>& base, const std::vector<T>& local,
               const std::vector<T>& remote, bool remoteWins, std::vector<T>& out,
               std::vector<CloudConflict>& conflicts) {
  const Entities<T> b = entities(base), l = entities(local), r = entities(remote);
  std::set<std::string> ids;
  for (const auto* m : {&b, &l, &r})
    for (const auto& [id, e] : *m) ids.insert(id);
  for (const auto& id : ids) {
    const auto *lb = find(b, id), *ll = find(l, id), *lr = find(r, id);
    const std::pair<std::string, const T*>* keep;
    if (same(ll, lr)) keep = ll;
    else if (same(ll, lb)) keep = lr;
    else if (same(lr, lb)) keep = ll;
    else {
      std::string name = ll ? ll->second->Name : lr->second->Name;
      conflicts.push_back({kind, id, name.empty() ? id : name});
      keep = remoteWins ? lr : ll;
    }
    if (keep) out.push_back(*keep->second);
  }
}

}  // namespace

CloudMergeResult mergeCloudSnapshots(const CloudSnapshot& base, const std::string& resolution,
                                     const CloudSnapshot& local, const CloudSnapshot& remote) {
  // A snapshot already in normal form (as the sync's are) is used as it stands.
  CloudSnapshot copies[3];
  auto normal = [&](const CloudSnapshot& s, CloudSnapshot& copy) -> const CloudSnapshot& {
    if (isNormalCloudSnapshot(s)) return s;
    copy = normalizeCloudSnapshot(s.connections, s.projects);
    return copy;
  };
  const CloudSnapshot& b = normal(base, copies[0]);
  const CloudSnapshot& l = normal(local, copies[1]);
  const CloudSnapshot& r = normal(remote, copies[2]);
  const bool remoteWins = resolution == "remote";
  CloudMergeResult out;
  mergeKind("connection", b.connections, l.connections, r.connections, remoteWins, out.merged.connections,
            out.conflicts);
  mergeKind("project", b.projects, l.projects, r.projects, remoteWins, out.merged.projects, out.conflicts);
  return out;
}

}  // namespace kv
