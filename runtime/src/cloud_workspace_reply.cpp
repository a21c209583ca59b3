/*
 * Builds strict readers that fill a CloudWorkspace straight from the reply's JSON text.
 * strictValue picks a reader by the C++ type of its target, and strictRecord calls it again for
 * each cloud field, so nested records and lists are handled by recursion. The readers are closures
 * over raw pointers into the target, which must stay alive and in place until they have run. When
 * the caller passes a known snapshot text, an identical one is skipped instead of decoded.
 */
#include "src/cloud_workspace_reply.hpp"

#include "base/json.hpp"
#include "src/cloud_reply.hpp"
#include "src/record_fields.hpp"

#include <type_traits>
#include <vector>

namespace kv {
namespace {

StrictValue strictDouble(double* out) {
  return [out](JsonReader& r, int depth) {
    Json v;
    if (!r.read(v, depth)) return false;
    // A null is accepted and leaves *out as it was.
    if (v.is_null()) return true;
    if (!v.is_number()) return false;
    *out = v.get<double>();
    return true;
  };
}

template <class T>
StrictValue strictValue(T* out);

// A record's cloud fields, and no other member; a field that stays local is refused like any
// unknown key.
template <Record R>
StrictValue strictRecord(R* out) {
  return [out](JsonReader& r, int depth) {
    std::vector<StrictMember> members;
    forEachField<R>([&](const auto& f) {
      if (f.rule.cloud) members.push_back({f.key, strictValue(&(out->*f.member))});
    });
    return readStrictObject(r, depth, members);
  };
}

// A list's elements each read into a new element: a null element is an empty text or a record of
// defaults. An optional: null or missing leaves it absent.
template <class T>
StrictValue strictValue(T* out) {
  if constexpr (std::is_same_v<T, std::string>) return strictString(out);
  else if constexpr (std::is_same_v<T, int64_t>) return strictInt(out);
  else if constexpr (std::is_same_v<T, double>) return strictDouble(out);
  else if constexpr (std::is_same_v<T, bool>) return strictBool(out);
  else if constexpr (kIsVector<T>)
    return [out](JsonReader& r, int depth) {
      return readStrictList(r, depth, [out](JsonReader& rr, int d) {
        // The element is read at once, while the pointer to back() is valid; the next emplace_back
        // may move the vector's storage.
        out->emplace_back();
        return strictValue(&out->back())(rr, d);
      });
    };
  else if constexpr (kIsOptional<T>)
    return [out](JsonReader& r, int depth) {
      // The null is read into a throwaway value, which moves the reader past it without creating
      // the optional's content.
      if (r.peek() == 'n') {
        typename T::value_type ignored{};
        return strictValue(&ignored)(r, depth);
      }
      return strictValue(&out->emplace())(r, depth);
    };
  else return strictRecord(out);
}

// A list member of the snapshot: present only when it is a list, not null.
template <class T>
StrictValue strictSnapshotList(std::vector<T>* out, bool* present) {
  return [out, present](JsonReader& r, int depth) {
    *present = r.peek() != 'n';
    return strictValue(out)(r, depth);
  };
}

StrictValue strictSnapshot(CloudSnapshot* s) {
  return [s](JsonReader& r, int depth) {
    return readStrictObject(
        r, depth,
        {{"connections", strictSnapshotList(&s->connections, &s->hasConnections)},
         {"projects", strictSnapshotList(&s->projects, &s->hasProjects)}});
  };
}

}  // namespace

StrictValue strictCloudWorkspace(CloudWorkspace* out) { return strictCloudWorkspace(out, {}, nullptr); }

// known is held as a view, so its owner must outlive the returned reader; with a known text
// isKnown must not be null, as a match writes through it.
StrictValue strictCloudWorkspace(CloudWorkspace* out, std::string_view known, bool* isKnown) {
  return [out, known, isKnown](JsonReader& r, int depth) {
    // A reply without a snapshot or list key never runs that key's reader, so the flags must start
    // false here.
    out->snapshot.hasConnections = false;
    out->snapshot.hasProjects = false;
    if (isKnown) *isKnown = false;
    StrictValue snapshot = strictSnapshot(&out->snapshot);
    if (!known.empty())
      snapshot = [out, known, isKnown, whole = std::move(snapshot)](JsonReader& rr, int d) {
        rr.peek();
        const size_t start = rr.offset();
        if (!rr.skip(d)) return false;
        const std::string_view text = rr.text().substr(start, rr.offset() - start);
        if (text == known) {
          *isKnown = true;
          // Both lists count as present although they stay empty, so a caller must look at
          // *isKnown before using the snapshot.
          out->snapshot.hasConnections = out->snapshot.hasProjects = true;
          return true;
        }
        // skip has already moved rr past the snapshot, so a second reader decodes the same text,
        // at the same depth d.
        JsonReader again(text);
        return whole(again, d);
      };
    return readStrictObject(r, depth,
                            {{"revision", strictInt(&out->revision)},
                             {"updatedAt", strictString(&out->updatedAt)},
                             {"snapshot", std::move(snapshot)}});
  };
}

}  // namespace kv
