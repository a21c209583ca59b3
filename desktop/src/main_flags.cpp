/*
 * Answers or refuses a few flags before any window work, and leaves every other command line to
 * the caller through nullopt.
 */
#include "desktop/src/main_flags.hpp"

#include "desktop/src/runtime_service.hpp"

#include <cstdio>
#include <string_view>

namespace kv::desktop {
namespace {

constexpr const char* kUsage =
    "usage: kestrelvane-desktop [kestrelvane://add-server?…]\n"
    "Starts the Kestrelvane workbench, or brings its window forward when it runs already; a server\n"
    "link given here is offered for import.\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

std::optional<int> answer_program_flags(int argc, char** argv) {
  // The whole line is scanned before the first argument is looked at, so "--help
  // --gapplication-service" is refused with 2 and prints no help.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--gapplication-service") {
      std::fputs("kestrelvane-desktop: --gapplication-service is not supported\n", stderr);
      return kRefusedFlagExitCode;
    }
  }
  if (argc < 2) return std::nullopt;
  // Only this position counts: "--version" after a link gives nullopt.
  std::string_view first = argv[1];
  if (first != "--version" && first != "--help") return std::nullopt;
  if (first == "--version") std::printf("%s\n", kDesktopVersion);
  else std::fputs(kUsage, stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;  // an answer that could not be written is a failure
}

}  // namespace kv::desktop
