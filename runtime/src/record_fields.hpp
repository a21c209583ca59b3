// A record's fields, listed once with what each one is: its JSON key, its member, whether it is
// left out of the JSON when empty, whether it goes to the cloud service, and the limit a cloud
// copy of it keeps. The local codec (record_codec.hpp), the strict reader of the service's replies
// and the cloud copy (cloud_snapshot.cpp) all walk the same list, in its order, which is the key
// order of the record's JSON.
//
// A record declares its list beside itself, found by argument-dependent lookup:
//   constexpr auto recordFields(const Edge*) {
//     return std::tuple{RecordField{"id", &Edge::id, {.cloud = true}},
//                       RecordField{"note", &Edge::note, {.omitEmpty = true}}};
//   }
// The cloud copy is an allow-list: a field not marked `cloud` stays on this machine. Such a field
// of a record that travels must be `omitEmpty`, so that the copy (where it is empty) has no key
// for it; cloudCopy checks that when it is compiled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kv {

// What every cloud snapshot's value of a field satisfies (a string field: kId or kText; an
// integer field: kRange).
struct CloudLimit {
  enum Kind { kNone, kId, kText, kRange };
  Kind kind = kNone;
  size_t maxBytes = 0;      // kText: at most this many bytes
  bool allowEmpty = false;  // kText: the empty text is allowed
  int64_t min = 0;          // kRange: min..max inclusive
  int64_t max = 0;
};
// A valid identifier (validProjectID).
constexpr CloudLimit cloudId() { return {CloudLimit::kId}; }
// A cloud text (cloudString): not blank unless allowEmpty, at most maxBytes.
constexpr CloudLimit cloudText(size_t maxBytes, bool allowEmpty = false) {
  return {CloudLimit::kText, maxBytes, allowEmpty};
}
constexpr CloudLimit cloudRange(int64_t min, int64_t max) { return {CloudLimit::kRange, 0, false, min, max}; }

struct FieldRule {
  bool omitEmpty = false;  // no key when the value is empty (an empty text or list, an absent optional)
  bool cloud = false;      // copied to the cloud service and read from it; otherwise local only
  CloudLimit limit{};      // checked on cloud snapshots
};

template <class R, class T>
struct RecordField {
  using Record = R;
  using Value = T;
  const char* key;
  T R::*member;
  FieldRule rule{};
};
template <class R, class T>
RecordField(const char*, T R::*, FieldRule) -> RecordField<R, T>;
template <class R, class T>
RecordField(const char*, T R::*) -> RecordField<R, T>;

// A type with a field list.
template <class R>
concept Record = requires(const R* r) { recordFields(r); };

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Calls `visit(field)` for each field of R in order.
template <Record R, class Visit>
constexpr void forEachField(Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, recordFields(static_cast<const R*>(nullptr)));
}

// Empty as omitEmpty means it: an empty text or list, an absent optional, a zero or false. A
// record is never empty.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (kIsOptional<T>) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else return false;
}

// Whether every field of R that stays local is left out when empty (see above).
template <Record R>
constexpr bool localFieldsOmitEmpty() {
  return std::apply([](const auto&... f) { return ((f.rule.cloud || f.rule.omitEmpty) && ...); },
                    recordFields(static_cast<const R*>(nullptr)));
}

}  // namespace kv
