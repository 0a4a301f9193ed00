#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

// Splits the inside of a tag ({% … %} or {{ … }}) into tokens.
namespace velka::tmpl::detail {

struct Token {
  enum class Kind { Name, Text, Symbol };
  Kind kind;
  std::string text;  // a name, a string literal's contents, or a symbol: . | ( ) , == !=
};

struct TagTokens {
  std::vector<Token> tokens;
  std::size_t end = 0;  // offset just past the closing delimiter
};

// text in double quotes, for error messages.
inline std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Reads tokens from source at start (just past the opening delimiter) up to
// the first close outside a string literal. String literals are in double
// quotes and know the escapes \" and \\. Errors carry no location.
ErrorOr<TagTokens> LexTag(std::string_view source, std::size_t start, std::string_view close);

// The tokens of one tag, read front to back. Errors carry no location.
class TokenReader {
 public:
  TokenReader() = default;
  explicit TokenReader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  bool AtEnd() const { return next_ == tokens_.size(); }
  const Token* Peek() const { return AtEnd() ? nullptr : &tokens_[next_]; }

  // Consumes the next token when it is this symbol.
  bool TakeSymbol(std::string_view symbol);
  // The next token's text when it is a name (or a string literal); what
  // names the expected token in the error.
  ErrorOr<std::string> TakeName(std::string_view what) { return take(Token::Kind::Name, what); }
  ErrorOr<std::string> TakeText(std::string_view what) { return take(Token::Kind::Text, what); }
  // Fails when tokens are left.
  Error ExpectEnd() const;
  // The next token, or the end, for an error message.
  std::string DescribeNext() const;

 private:
  ErrorOr<std::string> take(Token::Kind kind, std::string_view what);

  std::vector<Token> tokens_;
  std::size_t next_ = 0;
};

}  // namespace velka::tmpl::detail
