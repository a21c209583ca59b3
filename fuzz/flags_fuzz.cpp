// A command line: the input is the arguments, each ended by a NUL byte (the last one may lack it),
// parsed against the runtime's own options and a few more.
#include "fuzz_target.hpp"
#include "base/flags.hpp"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kvfuzz::text(data, size);
  std::vector<std::string> args;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  std::string dataDir, socket, level, x;
  const std::vector<kv::FlagSpec> flags = {
      {"data-dir", "Private runtime data directory", &dataDir, "/home/u/.local/share/com.harrowmerle.kestrelvane"},
      {"socket", "Unix socket or Windows named pipe path", &socket, ""},
      {"log-level", "Log level", &level, "info"},
      {"x", "A one-letter option", &x, ""},
  };
  auto err = kv::parseFlags(args, flags);
  if (err) kvfuzz::check(!err->text().empty(), "a refused command line has a message");
  (void)kv::flagSummary("serve", flags);
  return 0;
}
