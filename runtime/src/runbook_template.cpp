/*
 * Checks where a command's placeholders stand in one left-to-right pass over its bytes, without
 * parsing the shell language in full. The run loop tests each position it reaches for a
 * placeholder and otherwise lets step consume one byte or a longer opener. Step keeps the state on
 * which a placeholder is judged: the open quote, the escape, comment and dollar flags, and a stack
 * of nested constructs. Levels that hold commands also collect their current word, so that a let
 * command is recognised by its command word.
 */
#include "src/runbook_template.hpp"

#include "base/runtime_messages.hpp"

#include "src/vocabulary.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace kv {
namespace {

constexpr const auto& kOutsideQuotes = kMsgRunbookPlaceholderPlace;

enum class Quote { None, Double, Single, Back, AnsiC };

// Open constructs of the command, innermost last.
enum class Ctx {
  Top,          // the command itself
  Subshell,     // ( … )
  CommandSub,   // $( … )
  Brace,        // ${ … }
  Arith,        // $(( … )) and (( … ))
  OldArith,     // $[ … ]
  Test,         // [[ … ]]
  Subscript,    // a [ … ] opened in the middle of a word
};

// Only these levels split their text into words and simple commands, and a placeholder is accepted
// only if every open level is one of them.
bool holdsCommands(Ctx c) { return c == Ctx::Top || c == Ctx::Subshell || c == Ctx::CommandSub; }

struct Level {
  Ctx ctx;
  int depth = 0;  // nested ( in Arith, nested { in Brace
  // Simple-command state of the levels that hold commands.
  bool commandFound = false;
  // Set when the command word let ends and kept until that simple command ends, because let
  // evaluates each of its arguments as arithmetic.
  bool isLet = false;
  // The current word without its quotes and backslashes. Byte 1 marks a placeholder and byte 2 a
  // closed construct, so a word holding either never equals let.
  std::string word;
  // Kept apart from the text because a pair of empty quotes is a word with no characters.
  bool inWord = false;
};

bool separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

// Words after which the next word is still the command word.
bool commandPrefix(const std::string& w) {
  // In "if let n=1" the word if is passed over, so let is still taken as the command word.
  static const char* const words[] = {"if", "then", "else", "elif", "do", "while", "until",
                                      "!", "time", "{", "command", "builtin"};
  for (const char* k : words)
    if (w == k) return true;
  return false;
}

// Accepts n=1 and n+=1, but not 1n=1, whose first character cannot begin a name. Assignments may
// stand before the command word: in "x=1 let n=2" the first word is passed over and let is found.
bool assignment(const std::string& w) {
  size_t i = 0;
  if (w.empty() || !(std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_')) return false;
  while (i < w.size() && (std::isalnum(static_cast<unsigned char>(w[i])) || w[i] == '_')) ++i;
  return i < w.size() && (w[i] == '=' || w[i] == '[' || (w[i] == '+' && i + 1 < w.size() && w[i + 1] == '='));
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) { levels_.push_back({Ctx::Top}); }

  // Stops at the first misplaced placeholder. A command without placeholders passes whatever its
  // syntax.
  Err run() {
    size_t i = 0;
    while (i < s_.size()) {
      if (placeholderAt(i)) {
        if (!safePlaceholder()) return RPCError::invalidParams(kOutsideQuotes);
        i += placeholderLen_;
        // The mark makes the placeholder count as text of the word: in "{{a}} let" the placeholder
        // is the command word and let a mere argument.
        appendWord('\x01');
        prevDollar_ = false;
        continue;
      }
      i += step(i);
    }
    return std::nullopt;
  }

 private:
  // A placeholder begins here exactly when an anchored match does: the leftmost match of the rest
  // of the command then starts at this byte.
  bool placeholderAt(size_t i) {
    if (i + 1 >= s_.size() || s_[i] != '{' || s_[i + 1] != '{') return false;
    re2::StringPiece rest(s_.data() + i, s_.size() - i), whole;
    if (!patterns().placeholder.Match(rest, 0, rest.size(), RE2::ANCHOR_START, &whole, 1)) return false;
    // Valid only until the next call. Step also calls this to look ahead after a dollar, so run
    // uses the length right after its own test.
    placeholderLen_ = whole.size();
    return true;
  }

  bool safePlaceholder() const {
    if (quote_ != Quote::None || escape_ || comment_ || prevDollar_) return false;
    // The innermost level is not enough: in "$(( $(echo {{a}}) ))" it is a command substitution,
    // but the output becomes arithmetic, so the Arith level beneath it must refuse the
    // placeholder.
    for (const auto& l : levels_) {
      if (!holdsCommands(l.ctx)) return false;
      if (l.isLet) return false;
    }
    return true;
  }

  // Quoted text and closed constructs may arrive while the innermost level collects no words; they
  // go to the nearest enclosing level that does.
  Level& commandLevel() {
    for (size_t k = levels_.size(); k-- > 0;)
      if (holdsCommands(levels_[k].ctx)) return levels_[k];
    return levels_.front();
  }

  void appendWord(char c) {
    Level& l = commandLevel();
    l.word.push_back(c);
    l.inWord = true;
  }
  void endWord() {
    Level& l = levels_.back();
    if (!holdsCommands(l.ctx) || !l.inWord) return;
    // Only the first word that is neither a prefix nor an assignment decides isLet, so "echo let
    // {{a}}" is accepted.
    if (!l.commandFound && !commandPrefix(l.word) && !assignment(l.word)) {
      l.commandFound = true;
      l.isLet = l.word == "let";
    }
    l.word.clear();
    l.inWord = false;
  }
  void endCommand() {
    endWord();
    Level& l = levels_.back();
    l.commandFound = false;
    l.isLet = false;
  }
  void push(Ctx c) {
    if (holdsCommands(c)) endWord();
    levels_.push_back({c});
  }
  void pop() {
    // The Top level is never removed, so a surplus closing parenthesis leaves levels_.back()
    // valid.
    if (levels_.size() > 1) levels_.pop_back();
    appendWord('\x02');  // the construct was part of the enclosing word
  }
  size_t open(Ctx c, size_t n) {
    push(c);
    return n;
  }
  size_t close(size_t n) {
    pop();
    return n;
  }
  bool midWord(size_t i) const { return i > 0 && !separator(s_[i - 1]); }
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // One byte (or an opener of several) outside a placeholder; returns how many bytes it took.
  size_t step(size_t i) {
    const char c = s_[i];
    // The flag lasts for exactly one position, since run tests for a placeholder there before step
    // clears it.
    prevDollar_ = false;
    if (comment_) {
      if (c == '\n') {
        comment_ = false;
        endCommand();
      }
      return 1;
    }
    // Handled before the quotes, so an escaped quote inside double quotes does not close them.
    if (escape_) {
      escape_ = false;
      appendWord(c);
      return 1;
    }
    if (c == '\\' && quote_ != Quote::Single) {
      escape_ = true;
      return 1;
    }
    if (quote_ != Quote::None) {
      const char close = quote_ == Quote::Double ? '"' : quote_ == Quote::Back ? '`' : '\'';
      if (c == close) quote_ = Quote::None;
      else appendWord(c);
      return 1;
    }
    const Ctx top = levels_.back().ctx;
    if (c == '$') {
      const char n = at(i + 1);
      // The longer opener is tested first, because $(( also begins with $(.
      if (n == '(' && at(i + 2) == '(') return open(Ctx::Arith, 3);
      if (n == '(') return open(Ctx::CommandSub, 2);
      if (n == '[') return open(Ctx::OldArith, 2);
      // In "${{a}}" the dollar must not open a brace level: it stays a plain character, sets
      // prevDollar_, and run then refuses the placeholder.
      if (n == '{' && !placeholderAt(i + 1)) return open(Ctx::Brace, 2);
      if (n == '\'') {
        quote_ = Quote::AnsiC;
        return 2;
      }
      prevDollar_ = true;
      appendWord(c);
      return 1;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote_ = c == '"' ? Quote::Double : c == '\'' ? Quote::Single : Quote::Back;
      commandLevel().inWord = true;  // quotes are removed from the word, their content stays
      return 1;
    }
    // In arithmetic and in ${…} this character has other meanings, as in 16#ff or ${x#pre}, so
    // those levels are left out.
    if (c == '#' && (top == Ctx::Top || top == Ctx::Subshell || top == Ctx::CommandSub || top == Ctx::Test ||
                     top == Ctx::Subscript)) {
      comment_ = true;
      return 1;
    }
    switch (top) {
      case Ctx::Arith:
        if (c == '(') ++levels_.back().depth;
        // In "$(( (1+2)*3 ))" the first closing parenthesis takes depth from 1 to 0, and the next
        // one closes the level together with its neighbour.
        if (c == ')') {
          if (levels_.back().depth > 0) --levels_.back().depth;
          else return close(at(i + 1) == ')' ? 2 : 1);
        }
        return 1;
      case Ctx::Brace:
        if (c == '{') ++levels_.back().depth;
        if (c == '}') {
          if (levels_.back().depth > 0) --levels_.back().depth;
          else pop();
        }
        if (c == '[') push(Ctx::Subscript);
        return 1;
      case Ctx::OldArith:
      case Ctx::Subscript:
        if (c == ']') pop();
        else if (c == '[') push(Ctx::Subscript);
        return 1;
      case Ctx::Test:
        if (c == ']' && at(i + 1) == ']') return close(2);
        if (c == '[' && midWord(i)) push(Ctx::Subscript);
        return 1;
      default:
        break;
    }
    // Levels that hold commands.
    if (c == '(' && at(i + 1) == '(') return open(Ctx::Arith, 2);
    if (c == '(') return open(Ctx::Subshell, 1);
    if (c == ')') {
      endCommand();
      return close(1);
    }
    // Thus "a[{{i}}]=1" is refused, while "[ -f {{a}} ]" passes because its bracket starts a word
    // and is read as a command name.
    if (c == '[' && midWord(i)) return open(Ctx::Subscript, 1);
    if (c == '[' && at(i + 1) == '[') {
      endWord();
      levels_.back().commandFound = true;  // [[ is the command
      return open(Ctx::Test, 2);
    }
    if (c == '\n' || c == ';' || c == '&' || c == '|') {
      endCommand();
      return 1;
    }
    if (c == ' ' || c == '\t' || c == '<' || c == '>') {
      endWord();
      return 1;
    }
    appendWord(c);
    return 1;
  }

  // A view only: the command's bytes must outlive the Scanner.
  std::string_view s_;
  std::vector<Level> levels_;
  Quote quote_ = Quote::None;
  bool escape_ = false;
  bool comment_ = false;
  bool prevDollar_ = false;
  size_t placeholderLen_ = 0;
};

}  // namespace

Err validateRunbookTemplate(std::string_view command) {
  re2::StringPiece text(command.data(), command.size());
  // The scan does not follow here-document bodies, so any << beside a placeholder is refused
  // first, even a quoted one or the shift in $((1<<2)).
  if (command.find("<<") != std::string_view::npos && RE2::PartialMatch(text, patterns().placeholder))
    return RPCError::invalidParams(kMsgRunbookHereDocument);
  return Scanner(command).run();
}

}  // namespace kv
