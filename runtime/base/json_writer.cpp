/*
 * Produces JSON step by step, as text appended to the caller's string or as a built Json value. In
 * the writer, each value passes through value() for its comma and line break, with open_ tracking
 * the unclosed containers. In the builder, finished values go through put() into the innermost
 * open container or become the root.
 */
#include "base/json_writer.hpp"

#include "base/json.hpp"

#include <charconv>

namespace kv {

void JsonWriter::newline(size_t depth) {
  if (indent_ < 0) return;
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::value() {
  // A value after its key stays on the key's line, so only the flag is cleared.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) return;
  Level& level = open_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline(depth());
}

void JsonWriter::key(std::string_view k) {
  Level& level = open_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline(depth());
  appendJSONString(out_, k);
  out_ += indent_ < 0 ? ":" : ": ";
  afterKey_ = true;
}

void JsonWriter::open(char bracket, bool object) {
  value();
  out_.push_back(bracket);
  open_.push_back({object, true});
}

void JsonWriter::close(char bracket) {
  const bool empty = open_.back().empty;
  open_.pop_back();
  // The level is already popped, so the bracket lines up with the parent's depth; an empty
  // container stays {} or [].
  if (!empty) newline(depth());
  out_.push_back(bracket);
}

void JsonWriter::string(std::string_view s) {
  value();
  appendJSONString(out_, s);
}

void JsonWriter::integer(int64_t v) {
  value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsignedInteger(uint64_t v) {
  value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  value();
  if (!appendJSONFloat(out_, v)) ok_ = false;
}

void JsonWriter::boolean(bool v) {
  value();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  value();
  out_ += "null";
}

void JsonWriter::json(const Json& v) {
  value();
  if (!appendJSONValue(out_, v, indent_, static_cast<int>(depth()))) ok_ = false;
}

void JsonWriter::encoded(std::string_view text) {
  value();
  if (indent_ < 0) {
    out_.append(text);
    return;
  }
  const size_t spaces = depth() * static_cast<size_t>(indent_);
  // Only the added depth is inserted: at indent 2 inside one container, a line already indented by
  // 2 ends up at 4.
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out_.append(text.substr(start));
      return;
    }
    out_.append(text.substr(start, nl + 1 - start));
    out_.append(spaces, ' ');
    start = nl + 1;
  }
}

void JsonBuilder::open(Json container) {
  // Parks the container's own key, since its members overwrite key_; close() restores it before
  // put() files the container in its parent.
  keys_.push_back(std::move(key_));
  key_.clear();
  open_.push_back(std::move(container));
}

void JsonBuilder::close() {
  Json done = std::move(open_.back());
  open_.pop_back();
  key_ = std::move(keys_.back());
  keys_.pop_back();
  put(std::move(done));
}

void JsonBuilder::put(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return;
  }
  Json& parent = open_.back();
  if (parent.is_array()) parent.push_back(std::move(v));
  else parent[key_] = std::move(v);
  key_.clear();
}

}  // namespace kv
