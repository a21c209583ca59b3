/*
 * Parses option lists into the strings the specs point at, and renders the matching usage text.
 * Each target first receives its default, then arguments are read left to right and each option
 * overwrites its target. A successful end hands the remaining arguments to `rest`; after an error
 * `rest` is empty, but targets already written keep their new values.
 */
#include "base/flags.hpp"

namespace kv {

Err parseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& flags) {
  return parseFlags(args, flags, nullptr);
}

Err parseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& flags,
               std::vector<std::string>* rest) {
  auto stop = [&](size_t from) -> Err {
    if (rest) rest->assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
    return std::nullopt;
  };
  if (rest) rest->clear();
  for (const auto& f : flags) *f.value = f.defaultValue;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return stop(i);
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) return stop(i + 1);  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error::plain("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Only the first "=" splits: "-x=a=b" gives "a=b", and "-x=" gives an empty value without
    // taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return Error::plain(kFlagHelpRequested);
    const FlagSpec* spec = nullptr;
    for (const auto& f : flags)
      if (f.name == name) spec = &f;
    if (!spec) return Error::plain("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return Error::plain("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-a -b" gives a the value "-b".
      value = args[++i];
    }
    *spec->value = *value;
  }
  return stop(args.size());
}

std::string flagSummary(const std::string& command, const std::vector<FlagSpec>& flags) {
  std::string out = "Usage of " + command + ":\n";
  for (const auto& f : flags) {
    out += "  -" + f.name + " string\n    \t" + f.help;
    if (!f.defaultValue.empty()) out += " (default \"" + f.defaultValue + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace kv
