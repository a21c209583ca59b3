/*
 * Merges two edited snapshots against their common base, entity by entity, matching by id and
 * comparing canonical JSON instead of fields. A side that left an entity as in the base yields to
 * the other side; where both changed it differently, a conflict is recorded and the resolution
 * picks the side. mergeCloudSnapshots normalizes and encodes its inputs first, then hands over to
 * mergeNormalCloudSnapshots, for callers that already hold both forms. Records and texts are
 * appended in step, so index i means the same entity in both.
 */
#include "src/cloud_merge.hpp"

#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace kv {
namespace {

// An entity of one side: its canonical JSON and the record.
template <class T>
struct Entity {
  // Both pointers, like the map's key, borrow from the caller's vectors, which must stay unchanged
  // while the maps are in use.
  const std::string* text;
  const T* record;
};

template <class T>
using Entities = std::map<std::string_view, Entity<T>>;

template <class T>
Entities<T> entities(const std::vector<T>& list, const std::vector<std::string>& texts) {
  Entities<T> out;
  // Texts are matched to records by index, so the two lists must be parallel. With a repeated id
  // the later record wins.
  for (size_t i = 0; i < list.size(); ++i) out[list[i].id] = {&texts[i], &list[i]};
  return out;
}

template <class T>
const Entity<T>* find(const Entities<T>& m, std::string_view id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

template <class T>
bool same(const Entity<T>* a, const Entity<T>* b) {
  // Null stands for an absent entity: two absences are equal, absence and presence differ, so a
  // deletion counts as a change.
  if (!a || !b) return a == b;
  return *a->text == *b->text;
}

template <class T>
void mergeKind(const char* kind, const std::vector<T>& base, const std::vector<std::string>& baseTexts,
               const std::vector<T>& local, const std::vector<std::string>& localTexts, const std::vector<T>& remote,
               const std::vector<std::string>& remoteTexts, bool remoteWins, std::vector<T>& out,
               std::vector<std::string>& outTexts, std::vector<CloudConflict>& conflicts) {
  const Entities<T> b = entities(base, baseTexts), l = entities(local, localTexts), r = entities(remote, remoteTexts);
  // The ordered set makes the output and the conflicts follow id order, whatever the order of the
  // inputs.
  std::set<std::string_view> ids;
  for (const auto* m : {&b, &l, &r})
    for (const auto& [id, e] : *m) ids.insert(id);
  for (const auto& id : ids) {
    const Entity<T> *lb = find(b, id), *ll = find(l, id), *lr = find(r, id);
    const Entity<T>* keep;
    // With base and local equal and remote absent, the second test picks the null remote, so the
    // remote deletion carries over.
    if (same(ll, lr)) keep = ll;
    else if (same(ll, lb)) keep = lr;
    else if (same(lr, lb)) keep = ll;
    else {
      // At most one side is null here, since two absences already matched as equal.
      const std::string& name = ll ? ll->record->name : lr->record->name;
      conflicts.push_back({kind, std::string(id), name.empty() ? std::string(id) : name});
      keep = remoteWins ? lr : ll;
    }
    if (!keep) continue;
    out.push_back(*keep->record);
    outTexts.push_back(*keep->text);
  }
}

// Each entity's canonical JSON; one that does not encode counts as the empty text.
CloudTexts textsOf(const CloudSnapshot& s) {
  if (auto texts = cloudTexts(s)) return std::move(*texts);
  CloudTexts out;
  for (const auto& c : s.connections) out.connections.push_back(canonicalJSON(c).value_or(std::string()));
  for (const auto& p : s.projects) out.projects.push_back(canonicalJSON(p).value_or(std::string()));
  return out;
}

}  // namespace

CloudMergeResult mergeCloudSnapshots(const CloudSnapshot& base, const std::string& resolution,
                                     const CloudSnapshot& local, const CloudSnapshot& remote) {
  // A snapshot already in normal form (as the sync's are) is used as it stands.
  CloudSnapshot copies[3];
  // The result refers either to the argument or to the given slot, so each snapshot needs its own
  // slot, alive until the merge returns.
  auto normal = [&](const CloudSnapshot& s, CloudSnapshot& copy) -> const CloudSnapshot& {
    if (isNormalCloudSnapshot(s)) return s;
    copy = normalizeCloudSnapshot(s.connections, s.projects);
    return copy;
  };
  const CloudSnapshot& b = normal(base, copies[0]);
  const CloudSnapshot& l = normal(local, copies[1]);
  const CloudSnapshot& r = normal(remote, copies[2]);
  return mergeNormalCloudSnapshots(b, textsOf(b), resolution, l, textsOf(l), r, textsOf(r));
}

CloudMergeResult mergeNormalCloudSnapshots(const CloudSnapshot& base, const CloudTexts& baseTexts,
                                           const std::string& resolution, const CloudSnapshot& local,
                                           const CloudTexts& localTexts, const CloudSnapshot& remote,
                                           const CloudTexts& remoteTexts) {
  // Any other value, the empty one included, keeps the local side of a conflict.
  const bool remoteWins = resolution == "remote";
  CloudMergeResult out;
  mergeKind("connection", base.connections, baseTexts.connections, local.connections, localTexts.connections,
            remote.connections, remoteTexts.connections, remoteWins, out.merged.connections, out.texts.connections,
            out.conflicts);
  mergeKind("project", base.projects, baseTexts.projects, local.projects, localTexts.projects, remote.projects,
            remoteTexts.projects, remoteWins, out.merged.projects, out.texts.projects, out.conflicts);
  return out;
}

}  // namespace kv
