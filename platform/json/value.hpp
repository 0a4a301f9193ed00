#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

// A JSON value as read from a request body, kept close to the text: numbers
// stay in their written form so that the record they are read into decides
// how to take them, and an object keeps all its members in order, repeated
// names included, so that the last one can win.
namespace velka::json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's contents (valid UTF-8) or a number as written
  std::vector<Value> items;
  std::vector<Member> members;
};

// A struct rather than std::pair: clang before 16 cannot instantiate a pair
// that holds the still incomplete Value.
struct Value::Member {
  std::string name;
  Value value;
};

// Reads the first JSON value of body and ignores whatever follows it, the
// way Go's json.Decoder reads one value from a stream. Errors use Go's
// wording: "EOF" for a body that is empty or only blanks, "unexpected EOF"
// for a value cut off at the end, "invalid character 'x' looking for
// beginning of value" and the like for text that is not JSON. Invalid UTF-8
// inside strings is taken, each bad byte read as U+FFFD.
ErrorOr<Value> ParseFirstValue(std::string_view body);

}  // namespace velka::json
