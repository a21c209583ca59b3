// The command-line conventions that never reach a window or a running instance: "--version" and
// "--help" as the first argument are answered on standard output, and "--gapplication-service"
// anywhere is refused. The program is started from its desktop entry, never activated over D-Bus:
// as such a service it would wait for an activation that never comes.
#pragma once

#include <optional>

namespace kv::desktop {

inline constexpr int kRefusedFlagExitCode = 2;

// The exit code when the command line is one of these (0 for an answer, kRefusedFlagExitCode for
// the refusal, written on standard error); nullopt for every other command line.
std::optional<int> answer_program_flags(int argc, char** argv);

}  // namespace kv::desktop
