#include "platform/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/core.h>

#include "platform/utf8/utf8.hpp"

namespace velka::json {
namespace {

namespace bj = boost::json;

// Go's decoder gives up at this nesting depth too.
constexpr std::size_t kMaxDepth = 10000;

// Builds a Value from the parser's events. Containers that are still open
// wait on a stack and join their parent when they close.
class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) { return open(Value::Kind::Array); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) { return open(Value::Kind::Object); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }

  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(bj::string_view last, std::size_t, bj::error_code&) {
    text_.append(last.data(), last.size());
    return add(Value{.kind = Value::Kind::String, .text = takeText(true)});
  }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(bj::string_view last, std::size_t, bj::error_code&) {
    text_.append(last.data(), last.size());
    open_.back().key = takeText(true);
    open_.back().hasKey = true;
    return true;
  }

  bool on_number_part(bj::string_view part, bj::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view last, bj::error_code&) { return number(last); }
  bool on_uint64(std::uint64_t, bj::string_view last, bj::error_code&) { return number(last); }
  bool on_double(double, bj::string_view last, bj::error_code&) { return number(last); }

  bool on_bool(bool b, bj::error_code&) {
    return add(Value{.kind = Value::Kind::Bool, .boolean = b});
  }
  bool on_null(bj::error_code&) { return add(Value{}); }

  // Comments are not allowed by the parse options.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Value takeRoot() { return std::move(*root_); }

  // The innermost open container, for error messages: whether it is an
  // object and whether that object has read a key but not its value.
  bool inObject() const { return !open_.empty() && open_.back().value.kind == Value::Kind::Object; }
  bool inArray() const { return !open_.empty() && open_.back().value.kind == Value::Kind::Array; }
  bool awaitingValueOfKey() const { return inObject() && open_.back().hasKey; }

 private:
  struct Open {
    Value value;
    std::string key;
    bool hasKey = false;
  };

  std::string takeText(bool checkUtf8) {
    std::string taken = checkUtf8 ? utf8::ToValid(text_) : std::move(text_);
    text_.clear();
    return taken;
  }

  bool number(bj::string_view last) {
    text_.append(last.data(), last.size());
    return add(Value{.kind = Value::Kind::Number, .text = takeText(false)});
  }

  bool open(Value::Kind kind) {
    open_.push_back(Open{.value = Value{.kind = kind}});
    return true;
  }

  bool close() {
    Value done = std::move(open_.back().value);
    open_.pop_back();
    return add(std::move(done));
  }

  bool add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Open& parent = open_.back();
    if (parent.value.kind == Value::Kind::Array) {
      parent.value.items.push_back(std::move(value));
    } else {
      parent.value.members.push_back({std::move(parent.key), std::move(value)});
      parent.key.clear();
      parent.hasKey = false;
    }
    return true;
  }

  std::vector<Open> open_;
  std::string text_;
  std::optional<Value> root_;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte quoted as Go's error messages quote it: 'x', '\n', '\x01', and a
// byte of 0x80 or more as the Latin-1 character of that value.
std::string quoteByte(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    return fmt::format("'\\x{:02x}'", c);
  }
  if (c < 0x80) {
    return std::string{'\'', static_cast<char>(c), '\''};
  }
  // Controls, the no-break space and the soft hyphen are not printable.
  if (c < 0xA1 || c == 0xAD) {
    return fmt::format("'\\u{:04x}'", c);
  }
  return std::string{'\'', static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)),
                     '\''};
}

enum class StringPlace { Outside, Inside, AfterBackslash, InHexEscape };

// Where position `at` lies relative to strings. Everything before it has
// been accepted by the parser, so quotes and escapes before it are sound.
StringPlace placeInStrings(std::string_view body, std::size_t at) {
  bool inside = false;
  for (std::size_t i = 0; i < at; ++i) {
    const char c = body[i];
    if (!inside) {
      inside = c == '"';
    } else if (c == '\\') {
      if (i + 1 == at) {
        return StringPlace::AfterBackslash;
      }
      if (body[i + 1] == 'u') {
        if (at <= i + 5) {
          return StringPlace::InHexEscape;
        }
        i += 5;
      } else {
        i += 1;
      }
    } else if (c == '"') {
      inside = false;
    }
  }
  return inside ? StringPlace::Inside : StringPlace::Outside;
}

// Whether the six bytes before `at` are a \u escape of a high surrogate,
// which the parser refuses to see unpaired.
bool followsHighSurrogate(std::string_view body, std::size_t at) {
  if (at < 6) {
    return false;
  }
  std::string_view escape = body.substr(at - 6, 6);
  return escape[0] == '\\' && escape[1] == 'u' && (escape[2] == 'd' || escape[2] == 'D') &&
         std::string_view("89abAB").find(escape[3]) != std::string_view::npos && isHex(escape[4]) &&
         isHex(escape[5]);
}

class SyntaxErrorText {
 public:
  SyntaxErrorText(std::string_view body, const Builder& builder) : body_(body), builder_(builder) {}

  // The message for a parse that failed at `at` (an offset into the body).
  std::string operator()(std::size_t at, bj::error_code ec) const {
    if (ec == bj::error::too_deep) {
      return "exceeded max depth";
    }
    if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
      return "unpaired UTF-16 surrogate in \\u escape";
    }
    if (at >= body_.size()) {
      return "unexpected EOF";
    }
    switch (placeInStrings(body_, at)) {
      case StringPlace::Inside:
        if (followsHighSurrogate(body_, at)) {
          return "unpaired UTF-16 surrogate in \\u escape";
        }
        return invalid(at, "in string literal");
      case StringPlace::AfterBackslash:
        return invalid(at, "in string escape code");
      case StringPlace::InHexEscape:
        return invalid(at, "in \\u hexadecimal character escape");
      case StringPlace::Outside:
        break;
    }
    if (auto text = insideNumber(at)) {
      return *text;
    }
    if (auto text = insideLiteral(at)) {
      return *text;
    }
    return invalid(at, between(at));
  }

 private:
  std::string invalid(std::size_t at, std::string_view where) const {
    return fmt::format("invalid character {} {}", quoteByte(static_cast<unsigned char>(body_[at])),
                       where);
  }

  // The message for a number whose text stops being a number at `at`,
  // unless the number before `at` is already complete.
  std::optional<std::string> insideNumber(std::size_t at) const {
    std::size_t start = at;
    while (start > 0 && isNumberChar(body_[start - 1])) {
      --start;
    }
    if (start == at || !(body_[start] == '-' || isDigit(body_[start]))) {
      return std::nullopt;
    }
    const char last = body_[at - 1];
    if (isDigit(last)) {
      return std::nullopt;
    }
    if (last == '.') {
      return invalid(at, "after decimal point in numeric literal");
    }
    if (at - 1 == start) {
      return invalid(at, "in numeric literal");
    }
    return invalid(at, "in exponent of numeric literal");
  }

  // The message for true, false or null misspelt where a value begins. The
  // parser may point at the literal's first letter rather than the wrong
  // one, so the literal is compared here.
  std::optional<std::string> insideLiteral(std::size_t at) const {
    std::size_t start = at;
    while (start > 0 && isLetter(body_[start - 1])) {
      --start;
    }
    std::string_view literal;
    switch (body_[start]) {
      case 't':
        literal = "true";
        break;
      case 'f':
        literal = "false";
        break;
      case 'n':
        literal = "null";
        break;
      default:
        return std::nullopt;
    }
    if (!beginsValue(start)) {
      return std::nullopt;
    }
    for (std::size_t i = 1; i < literal.size(); ++i) {
      if (start + i >= body_.size()) {
        return "unexpected EOF";
      }
      if (body_[start + i] != literal[i]) {
        return invalid(start + i, fmt::format("in literal {} (expecting {})", literal,
                                              quoteByte(static_cast<unsigned char>(literal[i]))));
      }
    }
    // The literal is whole; what went wrong comes after it.
    return invalid(start + literal.size(), between(start + literal.size()));
  }

  // The last byte before `at` that is not a blank, or 0 at the start.
  char previous(std::size_t at) const {
    while (at > 0 && isBlank(body_[at - 1])) {
      --at;
    }
    return at == 0 ? '\0' : body_[at - 1];
  }

  bool beginsValue(std::size_t at) const {
    const char before = previous(at);
    return before == '\0' || before == ':' || before == '[' ||
           (before == ',' && builder_.inArray());
  }

  // What the parser was looking for at `at`, between tokens.
  std::string_view between(std::size_t at) const {
    switch (previous(at)) {
      case '\0':
      case ':':
      case '[':
        return "looking for beginning of value";
      case '{':
        return "looking for beginning of object key string";
      case ',':
        return builder_.inObject() ? "looking for beginning of object key string"
                                   : "looking for beginning of value";
      default:
        break;
    }
    if (builder_.awaitingValueOfKey()) {
      return "after object key";
    }
    if (builder_.inObject()) {
      return "after object key:value pair";
    }
    if (builder_.inArray()) {
      return "after array element";
    }
    return "after top-level value";
  }

  std::string_view body_;
  const Builder& builder_;
};

}  // namespace

ErrorOr<Value> ParseFirstValue(std::string_view body) {
  if (body.find_first_not_of(" \t\n\r") == std::string_view::npos) {
    return Error("EOF");
  }
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  // Go takes invalid UTF-8 in strings and reads each bad byte as U+FFFD;
  // the builder does that replacement.
  options.allow_invalid_utf8 = true;
  bj::basic_parser<Builder> parser(options);

  bj::error_code ec;
  // With more input announced, the parser stops after the first complete
  // value instead of complaining about what follows it.
  const std::size_t used = parser.write_some(true, body.data(), body.size(), ec);
  if (ec) {
    return Error(SyntaxErrorText(body, parser.handler())(used, ec));
  }
  if (!parser.done()) {
    // The body ended inside the value, or right after a number that only
    // the end of input completes.
    parser.write_some(false, nullptr, 0, ec);
    if (ec || !parser.done()) {
      return Error("unexpected EOF");
    }
  }
  return parser.handler().takeRoot();
}

}  // namespace velka::json
