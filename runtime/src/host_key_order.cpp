/*
 * Walks libssh's preference list once, sorting each algorithm by its key type into a recorded
 * group or a remainder, then joins the two groups with commas.
 */
#include "src/host_key_order.hpp"

#include <algorithm>

namespace kv {

std::string_view hostKeyTypeOfAlgorithm(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256") return "ssh-rsa";
  return algorithm;
}

std::string hostKeyAlgorithms(const std::vector<std::string>& recordedTypes) {
  std::string first, rest;
  std::string_view all = kLibsshHostKeyAlgorithms;
  while (!all.empty()) {
    size_t comma = std::min(all.find(','), all.size());
    std::string_view algorithm = all.substr(0, comma);
    // The min keeps the last name, which has no comma after it, from removing past the end.
    all.remove_prefix(std::min(comma + 1, all.size()));
    // With only "ssh-rsa" recorded, both rsa-sha2 names land in `first` and the other six in
    // `rest`.
    bool recorded = std::find(recordedTypes.begin(), recordedTypes.end(), hostKeyTypeOfAlgorithm(algorithm)) !=
                    recordedTypes.end();
    std::string& group = recorded ? first : rest;
    if (!group.empty()) group += ',';
    group += algorithm;
  }
  if (first.empty()) return "";
  return rest.empty() ? first : first + "," + rest;
}

}  // namespace kv
