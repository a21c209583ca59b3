// The local JSON form of every record with a field list (record_fields.hpp): written to either
// sink of base/json_writer.hpp with the keys in list order, and decoded by the parameter rules of
// base/json.hpp (exact key, else case-insensitive; null keeps the default; a wrong type fails).
// Local-only fields are written and read here like the others.
//
// Value forms: text, integer, number, boolean; a list as an array (a null element read as an
// empty text or a record of defaults); an optional as its value or null (with omitEmpty: no key
// when absent); a record as an object.
#pragma once

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "src/record_fields.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kv {

template <class W, class T>
void writeRecordValue(W& w, const T& v);

// The record's members into an object the writer has open.
template <class W, Record R>
void writeRecordMembers(W& w, const R& record) {
  forEachField<R>([&](const auto& f) {
    const auto& value = record.*f.member;
    if (f.rule.omitEmpty && isEmptyValue(value)) return;
    w.key(f.key);
    writeRecordValue(w, value);
  });
}

template <class W, class T>
void writeRecordValue(W& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) w.string(v);
  else if constexpr (std::is_same_v<T, int64_t>) w.integer(v);
  else if constexpr (std::is_same_v<T, double>) w.number(v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (kIsOptional<T>) {
    if (v) writeRecordValue(w, *v);
    else w.null();
  } else if constexpr (kIsVector<T>) {
    w.beginArray();
    for (const auto& item : v) writeRecordValue(w, item);
    w.endArray();
  } else {
    static_assert(Record<T>, "a field of a type the record codec does not know");
    w.beginObject();
    writeRecordMembers(w, v);
    w.endObject();
  }
}

template <Record R>
Err decodeRecordValue(const Json& v, R& out);

// Sets `out` from a non-null member value; false when it does not fit.
template <class T>
bool setRecordValue(const Json& v, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  } else if constexpr (kIsOptional<T>) {
    out.emplace();
    return setRecordValue(v, *out);
  } else if constexpr (kIsVector<T>) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      typename T::value_type element{};
      if (!item.is_null() && !setRecordValue(item, element)) return false;
      out.push_back(std::move(element));
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  } else {
    static_assert(Record<T>, "a field of a type the record codec does not know");
    return !decodeRecordValue(v, out);
  }
}

// Registers the record's fields with a decoder; `out` outlives the decoding.
template <Record R>
void addRecordFields(Decoder& d, R& out) {
  forEachField<R>([&](const auto& f) {
    auto& value = out.*f.member;
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool>)
      d.field(f.key, &value);
    else
      d.custom(f.key, [&value](const Json& v) { return setRecordValue(v, value); });
  });
}

// A record from a parsed value (null leaves it as it is).
template <Record R>
Err decodeRecordValue(const Json& v, R& out) {
  Decoder d;
  addRecordFields(d, out);
  return d.decodeValue(v);
}

// The same from parameter text (empty text: {}).
template <Record R>
Err decodeRecordText(std::string_view raw, R& out) {
  Decoder d;
  addRecordFields(d, out);
  return d.decode(raw);
}

// The record's JSON as a value.
template <Record R>
Json recordJson(const R& record) {
  JsonBuilder b;
  writeRecordValue(b, record);
  return b.take();
}

}  // namespace kv
