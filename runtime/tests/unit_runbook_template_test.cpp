// Where a runbook template may place {{parameters}}: only where a single-quoted value stays data.
#include "src/runbook_template.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kv;

namespace {

const std::string kQuoted = "Use {{parameters}} outside quotes and comments; values are quoted automatically";
const std::string kHeredoc = "Parameterized runbooks do not support shell here-documents";

std::string verdict(const std::string& command) {
  auto err = validateRunbookTemplate(command);
  return err ? err->text() : "";
}

}  // namespace

TEST(RunbookTemplate, PlaceholdersOutsideQuotesAndComments) {
  struct Case { std::string command, error; } cases[] = {
      {"echo {{x}}", ""},
      {"echo '{{x}}'", kQuoted},
      {"echo \"{{x}}\"", kQuoted},
      {"echo `{{x}}`", kQuoted},
      {"echo \\{{x}}", kQuoted},
      {"echo a # {{x}}", kQuoted},
      {"echo a#{{x}}", kQuoted},
      {"# note\necho {{x}}", ""},
      // A backslash does not escape inside single quotes: the quote ends at the second '.
      {"echo '\\' {{x}}", ""},
      {"echo 'unclosed", ""},
      {"echo {{ x }}", ""},  // not a placeholder at all
      {"echo {{{x}}", ""},   // the placeholder starts one byte later, outside quotes
      {"cat <<EOF\nplain\nEOF", ""},
      {"cat <<EOF\n{{x}}\nEOF", kHeredoc},
      {"echo '<<' {{x}}", kHeredoc},
      {"cat <<< {{x}}", kHeredoc},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.command), c.error) << c.command;
}

// Places where bash or dash would still run a quoted value, or read its quote differently.
TEST(RunbookTemplate, RefusesPlacesWhereTheQuotedValueStillRuns) {
  struct Case { std::string command, error; } cases[] = {
      {"echo ${{a}} {{b}}", kQuoted},             // $'…' after substitution
      {"echo $'it\\'s {{a}}'", kQuoted},          // a backslash escapes inside $'…'
      {"echo $'{{a}}'", kQuoted},
      {"echo $(( {{n}} ))", kQuoted},
      {"echo $(( 1 + (2 * {{n}}) ))", kQuoted},   // nested parentheses stay inside
      {"echo $(( $(echo {{n}}) ))", kQuoted},     // through a command substitution
      {"echo ${x:{{n}}}", kQuoted},
      {"echo ${a[{{i}}]}", kQuoted},
      {"echo ${x:-{y}{{a}}}", kQuoted},           // nested braces counted
      {"a[{{i}}]=1", kQuoted},
      {"(( {{n}} ))", kQuoted},
      {"echo $[ {{n}} ]", kQuoted},
      {"[[ {{n}} -eq 1 ]]", kQuoted},
      {"[[ a == a ]] && [[ {{n}} -eq 1 ]]", kQuoted},
      {"let x={{n}}", kQuoted},
      {"let x=1 y={{n}}", kQuoted},
      {"X=1 let y={{n}}", kQuoted},
      {"if let x={{n}}; then :; fi", kQuoted},
      {"let x=$(echo {{n}})", kQuoted},
      {"'let' x={{n}}", kQuoted},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.command), c.error) << c.command;
}

TEST(RunbookTemplate, KeepsTheOrdinaryPlacesOpen) {
  const char* accepted[] = {
      "echo {{a}}",
      "[ -f {{a}} ]",
      "X={{a}} cmd",
      "cmd --opt={{a}}",
      "echo $(echo {{a}})",
      "echo ${x:-y} {{a}}",
      "echo ${#x} {{a}}",
      "echo $((1 + 2)) {{a}}",
      "(( x = 1 )); echo {{a}}",
      "[[ -n $x ]] && echo {{a}}",
      "let x=1; echo {{a}}",
      "let x=1\necho {{a}}",
      "echo let {{a}}",
      "ls *[0-9] {{a}}",
      "echo \\${{a}}",  // an escaped $ is plain text
      "echo $HOME {{a}}",
      "(cd /tmp && ls {{a}})",
      "echo {{a}}{{b}}",
  };
  for (const char* c : accepted) EXPECT_EQ(verdict(c), "") << c;
}
