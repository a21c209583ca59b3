/*
 * Turns the bytes of one credential request into a KeychainRequest with a small strict JSON
 * reader, and checks an account's spelling in a separate function. parse_keychain_request looks at
 * the first token and hands one Reader to the object or the array branch, which pull their parts
 * from it in order and stop at the first mismatch. The value takes its own path through readValue:
 * it stays in the input when it can and is otherwise decoded into the request's own buffer. The
 * input must therefore outlive any use of the value.
 */
#include "desktop/src/keychain_request.hpp"

#include "base/utf8_sequence.hpp"

namespace kv::desktop {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs room for up to four bytes and leaves `out` just after the last one written. Shifts bind
// tighter than & and |, which the expressions below rely on. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void putUTF8(uint32_t cp, char*& out) {
  auto put = [&](uint32_t b) { *out++ = static_cast<char>(b); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | cp >> 6), put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | cp >> 12), put(0x80 | (cp >> 6 & 0x3F)), put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | cp >> 18), put(0x80 | (cp >> 12 & 0x3F)), put(0x80 | (cp >> 6 & 0x3F)), put(0x80 | (cp & 0x3F));
  }
}

// A JSON string's body as it stands between its quotes, and whether it holds escapes.
struct RawString {
  std::string_view body;
  bool escaped = false;
};

// Decodes a string body (RFC 8259: escapes, no raw control characters, valid UTF-8, surrogate
// escapes in pairs) into `out`, which has room for body.size() bytes. Returns the decoded length.
std::optional<size_t> decodeBody(std::string_view body, char* out) {
  char* start = out;
  for (size_t i = 0; i < body.size();) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      size_t n = utf8SequenceAt(body, i);
      if (n == 0) return std::nullopt;
      for (size_t k = 0; k < n; ++k) *out++ = body[i + k];
      i += n;
      continue;
    }
    if (c != '\\') {
      *out++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': *out++ = '"'; continue;
      case '\\': *out++ = '\\'; continue;
      case '/': *out++ = '/'; continue;
      case 'b': *out++ = '\b'; continue;
      case 'f': *out++ = '\f'; continue;
      case 'n': *out++ = '\n'; continue;
      case 'r': *out++ = '\r'; continue;
      case 't': *out++ = '\t'; continue;
      case 'u': break;
      default: return std::nullopt;
    }
    // The result -1 covers both a body that ends too early and a character that is no hex digit;
    // it cannot clash with a real unit, which is 0 to 0xFFFF.
    auto unit = [&](size_t at) -> int32_t {
      if (at + 4 > body.size()) return -1;
      int32_t v = 0;
      for (size_t k = 0; k < 4; ++k) {
        int d = hexDigit(body[at + k]);
        if (d < 0) return -1;
        v = v << 4 | d;
      }
      return v;
    };
    int32_t u = unit(i);
    if (u < 0) return std::nullopt;
    i += 4;
    uint32_t cp = static_cast<uint32_t>(u);
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;  // a trailing half alone
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
      int32_t low = unit(i + 2);
      // A failed read gives -1, which is below 0xDC00, so this one range test also refuses bad
      // digits.
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      i += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
    }
    putUTF8(cp, out);
  }
  return static_cast<size_t>(out - start);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    ws();
    if (i_ < t_.size() && t_[i_] == c) return ++i_, true;
    return false;
  }
  bool peek(char c) {
    ws();
    return i_ < t_.size() && t_[i_] == c;
  }
  bool atEnd() {
    ws();
    return i_ == t_.size();
  }
  bool null() {
    ws();
    if (t_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }
  // The next string's body, undecoded.
  std::optional<RawString> raw() {
    if (!take('"')) return std::nullopt;
    RawString s;
    size_t start = i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      // The character after a backslash is skipped unseen, so an escaped quote does not end the
      // string. If the backslash is the last byte of the input, the position runs past the end and
      // the check after the loop refuses the string.
      if (t_[i_] == '\\') {
        s.escaped = true;
        ++i_;
      }
      ++i_;
    }
    if (i_ >= t_.size()) return std::nullopt;
    s.body = t_.substr(start, i_ - start);
    ++i_;
    return s;
  }
  // The next string, decoded: for texts that are not secret.
  std::optional<std::string> text() {
    auto r = raw();
    if (!r) return std::nullopt;
    std::string out(r->body.size(), '\0');
    auto n = decodeBody(r->body, out.data());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

std::optional<KeychainAction> actionWord(std::string_view word) {
  if (word == "get") return KeychainAction::kGet;
  if (word == "set") return KeychainAction::kSet;
  if (word == "delete") return KeychainAction::kDelete;
  return std::nullopt;
}

// "get", or {"get":null}.
std::optional<KeychainAction> readAction(Reader& r) {
  if (r.take('{')) {
    auto word = r.text();
    if (!word || !r.take(':') || !r.null() || !r.take('}')) return std::nullopt;
    return actionWord(*word);
  }
  auto word = r.text();
  if (!word) return std::nullopt;
  return actionWord(*word);
}

// A text or null; the text is kept as a view when it holds no escape.
bool readValue(Reader& r, KeychainRequest& out) {
  if (r.null()) {
    out.value.reset();
    return true;
  }
  auto s = r.raw();
  if (!s) return false;
  if (!s->escaped) {
    // Still checked as a JSON string: raw control characters and broken UTF-8 are refused.
    for (size_t i = 0; i < s->body.size();) {
      auto c = static_cast<unsigned char>(s->body[i]);
      if (c < 0x20) return false;
      size_t n = c < 0x80 ? 1 : utf8SequenceAt(s->body, i);
      if (n == 0) return false;
      i += n;
    }
    out.value = s->body;
    return true;
  }
  out.decoded = SecretBuffer(s->body.size());
  auto n = decodeBody(s->body, out.decoded.data());
  if (!n) return false;
  out.decoded.setSize(*n);
  // This view points into out.decoded, so it is good only while that buffer keeps its contents.
  out.value = out.decoded.view();
  return true;
}

// Keys are decoded before they are compared, so an escaped spelling of a known key matches too and
// counts as a repeat. `{}` skips the loop and fails for lack of an action and an account; a
// trailing comma fails because no key follows it. An absent value leaves out.value as the caller
// passed it.
bool readObject(Reader& r, KeychainRequest& out) {
  bool action = false, account = false, value = false;
  if (!r.peek('}')) {
    do {
      auto key = r.text();
      if (!key || !r.take(':')) return false;
      if (*key == "action" && !action) {
        auto a = readAction(r);
        if (!a) return false;
        out.action = *a;
        action = true;
      } else if (*key == "account" && !account) {
        auto a = r.text();
        if (!a) return false;
        out.account = std::move(*a);
        account = true;
      } else if (*key == "value" && !value) {
        if (!readValue(r, out)) return false;
        value = true;
      } else {
        return false;  // unknown or repeated
      }
    } while (r.take(','));
  }
  return r.take('}') && action && account;
}

// Here all three places are required: ["get","a"] fails at the second comma, while
// ["get","a",null] passes.
bool readArray(Reader& r, KeychainRequest& out) {
  auto action = readAction(r);
  if (!action || !r.take(',')) return false;
  out.action = *action;
  auto account = r.text();
  if (!account || !r.take(',')) return false;
  out.account = std::move(*account);
  return readValue(r, out) && r.take(']');
}

}  // namespace

bool parse_keychain_request(std::string_view input, KeychainRequest& out) {
  Reader r(input);
  bool ok;
  if (r.take('{')) ok = readObject(r, out);
  else if (r.take('[')) ok = readArray(r, out);
  else return false;
  // On false, `out` may already hold parts read before the error, so its contents mean something
  // only on true.
  return ok && r.atEnd();
}

bool valid_keychain_account(std::string_view account) {
  if (account.empty() || account.size() > kMaxKeychainAccountBytes) return false;
  for (char c : account) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kv::desktop
