/*
 * Cuts the inside of a template tag into names, string literals and symbols, then hands them out
 * in order. LexTag scans source once from start, and each round skips white space, looks for the
 * closing delimiter and reads one token. The reader moves next_ only past a token that matches
 * what was asked for, so after a failed take the same token can be tried as something else or
 * named in an error.
 */
#include "platform/template/lex.hpp"

#include <cstdio>

namespace velka::tmpl::detail {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNamePart(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// A byte for an error message: itself when printable ASCII, else in hex.
std::string describe(char c) {
  if (c > ' ' && c < 0x7F) {
    return Quoted(std::string(1, c));
  }
  char buffer[8];
  // The cast keeps a byte such as 0xC3 from being sign-extended to 0xFFFFFFC3 where char is
  // signed, so the text fits the buffer.
  std::snprintf(buffer, sizeof buffer, "0x%02X", static_cast<unsigned char>(c));
  return buffer;
}

std::string describe(const Token& token) {
  return token.kind == Token::Kind::Text ? "string " + Quoted(token.text) : Quoted(token.text);
}

}  // namespace

ErrorOr<TagTokens> LexTag(std::string_view source, std::size_t start, std::string_view close) {
  TagTokens result;
  std::size_t at = start;
  while (true) {
    while (at < source.size() && isSpace(source[at])) {
      ++at;
    }
    if (at >= source.size()) {
      return Error("tag is not closed by \"" + std::string(close) + "\"");
    }
    // A delimiter inside a string literal is not seen here, as the literal is read whole below.
    // end counts from the front of source, not from start: for "{{ a }}" read from 2, it is 7.
    if (source.substr(at).starts_with(close)) {
      result.end = at + close.size();
      return result;
    }
    const char c = source[at];
    if (isNameStart(c)) {
      const std::size_t begin = at;
      while (at < source.size() && isNamePart(source[at])) {
        ++at;
      }
      result.tokens.push_back({Token::Kind::Name, std::string(source.substr(begin, at - begin))});
    } else if (c == '"') {
      std::string text;
      for (++at;; ++at) {
        // A literal may not run over a line end, so a missing quote is reported rather than
        // swallowing the lines after it.
        if (at >= source.size() || source[at] == '\n') {
          return Error("string literal is not closed");
        }
        if (source[at] == '"') {
          ++at;
          break;
        }
        if (source[at] == '\\') {
          if (at + 1 >= source.size() || (source[at + 1] != '"' && source[at + 1] != '\\')) {
            return Error("unknown escape in string literal");
          }
          // Steps onto the escaped character, which is then added without being tested as a
          // closing quote: a\"b gives a"b.
          ++at;
        }
        text += source[at];
      }
      result.tokens.push_back({Token::Kind::Text, std::move(text)});
    } else if ((c == '=' || c == '!') && at + 1 < source.size() && source[at + 1] == '=') {
      // A single "=" or "!" does not get here and ends in the error below.
      result.tokens.push_back({Token::Kind::Symbol, std::string(source.substr(at, 2))});
      at += 2;
    } else if (c == '.' || c == '|' || c == '(' || c == ')' || c == ',') {
      result.tokens.push_back({Token::Kind::Symbol, std::string(1, c)});
      ++at;
    } else {
      // A digit at the start of a token lands here too: "a1" is a name, "1a" is not.
      return Error("unexpected character " + describe(c));
    }
  }
}

bool TokenReader::TakeSymbol(std::string_view symbol) {
  const Token* token = Peek();
  // The kind is compared as well as the text, so a string literal holding "|" is not taken for the
  // symbol.
  if (token == nullptr || token->kind != Token::Kind::Symbol || token->text != symbol) {
    return false;
  }
  ++next_;
  return true;
}

Error TokenReader::ExpectEnd() const {
  // A default Error stands for success.
  return AtEnd() ? Error{} : Error("unexpected " + describe(tokens_[next_]));
}

std::string TokenReader::DescribeNext() const {
  return AtEnd() ? "the end of the tag" : describe(*Peek());
}

ErrorOr<std::string> TokenReader::take(Token::Kind kind, std::string_view what) {
  const Token* token = Peek();
  if (token == nullptr || token->kind != kind) {
    return Error("expected " + std::string(what) + ", found " + DescribeNext());
  }
  ++next_;
  // token still points into tokens_, which advancing next_ leaves unchanged.
  return token->text;
}

}  // namespace velka::tmpl::detail
