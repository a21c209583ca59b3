// Identifiers, time stamps and the shared patterns of the service.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <string>
#include <string_view>

namespace kv {

// prefix + 24 lowercase hex digits from 12 random bytes. A failing random source ends the process.
std::string newID(std::string_view prefix);
// Fills `out` with cryptographically random bytes; a failing random source ends the process.
void randomBytes(void* out, size_t n);

// Current UTC time as RFC 3339 with whole seconds and "Z".
std::string now();
std::string formatTimestamp(std::chrono::system_clock::time_point t);

struct Patterns {
  RE2 sensitiveName;
  RE2 serviceTarget;
  RE2 hostName;
  RE2 resourceName;
  RE2 parameterName;
  RE2 placeholder;
  RE2 colour;
};
// Compiled once, before anything else runs; read-only afterwards.
const Patterns& patterns();
// Whole-text match (the patterns carry their own anchors where they are anchored).
bool matches(const RE2& re, std::string_view text);

}  // namespace kv
