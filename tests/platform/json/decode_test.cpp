/*
 * Tests Decode, which turns JSON text into C++ records, including its exact error messages. A
 * record type becomes readable through a specialization of Describe that ties JSON names to member
 * pointers, and Encode relies on the same table. The tests feed lists of Case rows to
 * expectDecodes, which compares either the decoded record or the error text. A final test sends a
 * record through Encode and back. The records come first, then their descriptions, and only then
 * the code that encodes or decodes them, because a specialization must be declared before its
 * first use.
 */
#include "platform/json/decode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/encode.hpp"

namespace velka::json::decode_test {

// The defaulted comparison covers every member, so a row in a test also proves that members it
// does not mention kept their defaults. An optional tells an absent member from an empty one:
// {"personalNumber":""} gives a present, empty string.
struct AuthRequest {
  std::optional<std::string> PersonalNumber;
  std::string EndUserIp;
  std::optional<std::string> UserVisibleData;
  friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
};

struct User {
  std::string PersonalNumber;
  std::string Name;
  friend bool operator==(const User&, const User&) = default;
};
struct Completion {
  User Who;
  std::string Signature;
  friend bool operator==(const Completion&, const Completion&) = default;
};
struct Collect {
  std::string OrderRef;
  std::optional<Completion> CompletionData;
  // The numbers and the flag need initializers, since a default-initialized record would otherwise
  // hold indeterminate values and could not be compared.
  std::int64_t Count = 0;
  std::uint32_t Small = 0;
  bool Done = false;
  std::vector<std::string> Tags;
  std::vector<User> Users;
  friend bool operator==(const Collect&, const Collect&) = default;
};

// Two members whose names differ only in case.
struct Cased {
  std::string Lower;
  std::string Upper;
  friend bool operator==(const Cased&, const Cased&) = default;
};

}  // namespace velka::json::decode_test

namespace dt = velka::json::decode_test;

// The namespace above is closed first because a specialization of Describe has to be declared in a
// namespace that encloses the template. The strings are the JSON names, and they also appear in
// error messages in place of the C++ names.
template <>
struct velka::json::Describe<dt::AuthRequest> {
  static constexpr auto members =
      std::tuple{Member("personalNumber", &dt::AuthRequest::PersonalNumber, kOmitEmpty),
                 Member("endUserIp", &dt::AuthRequest::EndUserIp),
                 Member("userVisibleData", &dt::AuthRequest::UserVisibleData, kOmitEmpty)};
};
template <>
struct velka::json::Describe<dt::User> {
  static constexpr auto members = std::tuple{Member("personalNumber", &dt::User::PersonalNumber),
                                             Member("name", &dt::User::Name)};
};
template <>
struct velka::json::Describe<dt::Completion> {
  static constexpr auto members = std::tuple{Member("user", &dt::Completion::Who),
                                             Member("signature", &dt::Completion::Signature)};
};
template <>
struct velka::json::Describe<dt::Collect> {
  // CompletionData and Users hold records that have descriptions of their own, which is how nested
  // objects and lists of objects are read.
  static constexpr auto members =
      std::tuple{Member("orderRef", &dt::Collect::OrderRef),
                 Member("completionData", &dt::Collect::CompletionData, kOmitEmpty),
                 Member("count", &dt::Collect::Count),
                 Member("small", &dt::Collect::Small),
                 Member("done", &dt::Collect::Done),
                 Member("tags", &dt::Collect::Tags),
                 Member("users", &dt::Collect::Users)};
};
template <>
struct velka::json::Describe<dt::Cased> {
  // The order matters here: Lower is described first, so it is the one that takes a name matching
  // both members only by ignoring case.
  static constexpr auto members =
      std::tuple{Member("name", &dt::Cased::Lower), Member("Name", &dt::Cased::Upper)};
};

namespace velka::json::decode_test {

// Failures show the record as JSON rather than as bytes.
void PrintTo(const AuthRequest& r, std::ostream* os) { *os << Encode(r); }
// These overloads must stay outside the unnamed namespace. GoogleTest finds PrintTo by
// argument-dependent lookup in the namespace of the record, and that lookup does not look into an
// unnamed namespace nested there.
void PrintTo(const Collect& r, std::ostream* os) { *os << Encode(r); }
void PrintTo(const Cased& r, std::ostream* os) { *os << Encode(r); }

namespace {

// One row of a table. Leaving out want expects a record with all defaults, and leaving out error
// expects success. Designated initializers must follow the order of declaration here, so name and
// body come before want and error.
template <typename T>
struct Case {
  std::string name;
  std::string body;
  T want{};
  std::string error{};
};

// T must be written out at the call, because it cannot be deduced from a braced list. The ASSERT
// macros return from this function, so a row with the wrong outcome also skips the rows after it,
// while a mere difference in the result lets them run.
template <typename T>
void expectDecodes(const std::vector<Case<T>>& cases) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorOr<T> got = Decode<T>(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // If decoding succeeds where an error was wanted, the record it produced is printed as JSON.
      ASSERT_FALSE(got.ok()) << Encode(*got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Decode, ReadsRequestBodies) {
  using C = Case<AuthRequest>;
  // Input without a value gives "EOF", but input that breaks off inside one gives "unexpected
  // EOF". Reading stops after the first value, so trailing text is ignored. Null leaves a plain
  // string as it was but clears an optional. With several wrong types the first in the text is
  // reported, not the first described: endUserIp comes before personalNumber in that row. A syntax
  // error wins over an earlier wrong type, as the last row shows with both.
  expectDecodes<AuthRequest>({
      C{.name = "Empty", .body = "", .error = "EOF"},
      C{.name = "OnlyBlanks", .body = " \r\n", .error = "EOF"},
      C{.name = "Null", .body = "null"},
      C{.name = "EmptyObject", .body = "{}"},
      C{.name = "TrailingGarbage",
        .body = R"({"endUserIp":"1.2.3.4"} and more)",
        .want = {.EndUserIp = "1.2.3.4"}},
      C{.name = "AllMembers",
        .body = R"({"personalNumber":"199001011234","endUserIp":"::1","userVisibleData":"SGVq"})",
        .want = {.PersonalNumber = "199001011234", .EndUserIp = "::1", .UserVisibleData = "SGVq"}},
      C{.name = "UnknownMembersIgnored",
        .body =
            R"({"requirement":{"cardReader":"x","list":[1,{"a":null}]},"endUserIp":"ip","x":true})",
        .want = {.EndUserIp = "ip"}},
      C{.name = "NamesMatchWithoutCase",
        .body = R"({"ENDUSERIP":"ip","PersonalNumber":"pn"})",
        .want = {.PersonalNumber = "pn", .EndUserIp = "ip"}},
      C{.name = "NameWithOtherLettersNotMatched", .body = R"({"end_user_ip":"ip"})"},
      C{.name = "LastDuplicateWins",
        .body = R"({"endUserIp":"a","endUserIp":"b"})",
        .want = {.EndUserIp = "b"}},
      C{.name = "LastDuplicateWinsAcrossCase",
        .body = R"({"endUserIp":"a","EndUserIP":"b"})",
        .want = {.EndUserIp = "b"}},
      C{.name = "NullMembers", .body = R"({"personalNumber":null,"endUserIp":null})"},
      C{.name = "NullLeavesTextUnchanged",
        .body = R"({"endUserIp":"a","endUserIp":null})",
        .want = {.EndUserIp = "a"}},
      C{.name = "NullMakesOptionalAbsent",
        .body = R"({"personalNumber":"1","personalNumber":null})"},
      C{.name = "EmptyOptionalIsPresent",
        .body = R"({"personalNumber":""})",
        .want = {.PersonalNumber = ""}},
      C{.name = "EscapedText", .body = R"({"endUserIp":"\u003c\n"})", .want = {.EndUserIp = "<\n"}},
      C{.name = "NumberForText",
        .body = R"({"endUserIp":5})",
        .error = "json: cannot unmarshal number into field endUserIp of type string"},
      C{.name = "BoolForOptionalText",
        .body = R"({"personalNumber":true})",
        .error = "json: cannot unmarshal bool into field personalNumber of type string"},
      C{.name = "ObjectForText",
        .body = R"({"userVisibleData":{}})",
        .error = "json: cannot unmarshal object into field userVisibleData of type string"},
      C{.name = "FirstWrongMemberReported",
        .body = R"({"endUserIp":[],"personalNumber":1})",
        .error = "json: cannot unmarshal array into field endUserIp of type string"},
      C{.name = "TopLevelArray",
        .body = "[]",
        .error = "json: cannot unmarshal array into value of type object"},
      C{.name = "TopLevelString",
        .body = R"("x")",
        .error = "json: cannot unmarshal string into value of type object"},
      C{.name = "TopLevelNumber",
        .body = "12",
        .error = "json: cannot unmarshal number into value of type object"},
      C{.name = "TopLevelBool",
        .body = "true",
        .error = "json: cannot unmarshal bool into value of type object"},
      C{.name = "NotJson",
        .body = "plain words",
        .error = "invalid character 'p' looking for beginning of value"},
      C{.name = "Truncated", .body = R"({"endUserIp":"1.2)", .error = "unexpected EOF"},
      C{.name = "SyntaxErrorAfterWrongType",
        .body = R"({"endUserIp":1,)",
        .error = "unexpected EOF"},
  });
}

TEST(Decode, PrefersExactNameOverCaseInsensitiveMatch) {
  using C = Case<Cased>;
  // In the first row "Name" would also match Lower without regard to case, and Lower is described
  // first, so only a search for exact names that precedes the loose one puts the value in Upper.
  expectDecodes<Cased>({
      C{.name = "Exact", .body = R"({"Name":"u"})", .want = {.Upper = "u"}},
      C{.name = "BothExact",
        .body = R"({"Name":"u","name":"l"})",
        .want = {.Lower = "l", .Upper = "u"}},
      // Without an exact match the first described member takes it.
      C{.name = "Folded", .body = R"({"NAME":"x"})", .want = {.Lower = "x"}},
  });
}

TEST(Decode, ReadsNestedRecordsNumbersAndLists) {
  using C = Case<Collect>;
  const Completion completion{.Who = {.PersonalNumber = "pn", .Name = "Name"}, .Signature = "s"};
  // Errors name the path through nested records with dots, and list elements add no index:
  // users.name, not users.0.name. Integers must be written as plain digits, so 1e3 is refused
  // although it equals 1000. Values just past a limit fail, such as 4294967296 for a uint32. When
  // the JSON kind is right but the number does not fit, the message quotes the number. A repeated
  // list replaces the earlier one, whereas a repeated record is merged into it, and null empties a
  // list.
  expectDecodes<Collect>({
      C{.name = "Nested",
        .body =
            R"({"orderRef":"r","completionData":{"user":{"personalNumber":"pn","name":"Name"},"signature":"s"}})",
        .want = {.OrderRef = "r", .CompletionData = completion}},
      C{.name = "NullRecordAbsent", .body = R"({"completionData":null})"},
      C{.name = "EmptyRecordPresent",
        .body = R"({"completionData":{}})",
        .want = {.CompletionData = Completion{}}},
      // A repeated object adds to the record that the first one made, as in Go.
      C{.name = "RepeatedRecordMerges",
        .body = R"({"completionData":{"signature":"s"},"completionData":{"user":{"name":"Name"}}})",
        .want = {.CompletionData = Completion{.Who = {.Name = "Name"}, .Signature = "s"}}},
      C{.name = "WrongTypeInNestedRecord",
        .body = R"({"completionData":{"user":{"name":5}}})",
        .error =
            "json: cannot unmarshal number into field completionData.user.name of type string"},
      C{.name = "ArrayForRecord",
        .body = R"({"completionData":[]})",
        .error = "json: cannot unmarshal array into field completionData of type object"},

      C{.name = "Integers",
        .body = R"({"count":-9223372036854775808,"small":4294967295,"done":true})",
        .want = {.Count = INT64_MIN, .Small = 4294967295u, .Done = true}},
      C{.name = "NegativeZero", .body = R"({"count":-0})"},
      C{.name = "Fraction",
        .body = R"({"count":1.5})",
        .error = "json: cannot unmarshal number 1.5 into field count of type int64"},
      C{.name = "Exponent",
        .body = R"({"count":1e3})",
        .error = "json: cannot unmarshal number 1e3 into field count of type int64"},
      C{.name = "TooLarge",
        .body = R"({"count":9223372036854775808})",
        .error =
            "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      C{.name = "NegativeUnsigned",
        .body = R"({"small":-1})",
        .error = "json: cannot unmarshal number -1 into field small of type uint32"},
      C{.name = "TooLargeUnsigned",
        .body = R"({"small":4294967296})",
        .error = "json: cannot unmarshal number 4294967296 into field small of type uint32"},
      C{.name = "TextForNumber",
        .body = R"({"count":"1"})",
        .error = "json: cannot unmarshal string into field count of type int64"},
      C{.name = "NumberForBool",
        .body = R"({"done":1})",
        .error = "json: cannot unmarshal number into field done of type bool"},

      C{.name = "List", .body = R"({"tags":["a","b"]})", .want = {.Tags = {"a", "b"}}},
      C{.name = "ListReplaced",
        .body = R"({"tags":["a","b"],"tags":["c"]})",
        .want = {.Tags = {"c"}}},
      C{.name = "NullList", .body = R"({"tags":["a"],"tags":null})"},
      C{.name = "ListOfRecords",
        .body = R"({"users":[{"name":"a"},{"personalNumber":"p"}]})",
        .want = {.Users = {{.Name = "a"}, {.PersonalNumber = "p"}}}},
      C{.name = "WrongElement",
        .body = R"({"tags":["a",1]})",
        .error = "json: cannot unmarshal number into field tags of type string"},
      C{.name = "WrongMemberInElement",
        .body = R"({"users":[{"name":[]}]})",
        .error = "json: cannot unmarshal array into field users.name of type string"},
      C{.name = "TextForList",
        .body = R"({"tags":"a"})",
        .error = "json: cannot unmarshal string into field tags of type array"},
  });
}

TEST(Decode, ReadsWhatEncodeWrites) {
  // The texts hold characters that JSON must escape, namely a quote, a backslash and a control
  // character, along with <, & and the three UTF-8 bytes of U+2028. The empty tag checks that an
  // empty element is not lost from a list.
  const Collect collect{
      .OrderRef = "<&>",
      .CompletionData = Completion{.Who = {"p\xE2\x80\xA8", "N\"\\"}, .Signature = "\x01"},
      .Count = -3,
      .Small = 7,
      .Done = true,
      .Tags = {"x", ""},
      .Users = {{"a", "b"}}};
  // Only the round trip is checked, so Encode may change how it escapes text as long as Decode
  // reads back an equal record.
  ErrorOr<Collect> read = Decode<Collect>(Encode(collect));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, collect);
}

}  // namespace
}  // namespace velka::json::decode_test
