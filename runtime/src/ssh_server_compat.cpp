#include "src/ssh_server_compat.hpp"

namespace kv {

namespace {
// "SSH-protoversion-softwareversion SP comments": the software version, without the comments.
std::string_view softwareVersion(std::string_view id) {
  if (!id.starts_with("SSH-")) return {};
  id.remove_prefix(4);
  auto dash = id.find('-');
  if (dash == std::string_view::npos) return {};
  id.remove_prefix(dash + 1);
  return id.substr(0, id.find(' '));
}
}  // namespace

bool opensWaitForLingeringCloses(std::string_view serverIdentification) {
  return softwareVersion(serverIdentification).starts_with("dropbear");
}

}  // namespace kv
