/*
 * Compares the output of Encode, Quote and AppendEncoded with exact JSON text, so a change in
 * member order, spacing or escaping fails here. Small structs hold the data, and a Describe
 * specialization for each lists JSON names with pointers to the fields; Encode is expected to
 * follow that list, not the struct. The specializations stand between two openings of the test
 * namespace because they need the structs declared first and must themselves be declared before a
 * test makes the compiler use them.
 */
#include "platform/json/encode.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace velka::json::encode_test {

// Used both as an optional member and as a plain nested one. Its single field is marked
// kOmitEmpty, so a client without a name encodes as {}.
struct PingClient {
  std::string CommonName;
};
struct PingResponseBody {
  bool Pong = false;
  // No client and a client without a name give different text: the first drops the key, the second
  // writes "client":{}.
  std::optional<PingClient> Client;
};

struct Config {
  std::string ApiUrl;
  std::string AppUrl;
  std::string QrDataPrefix;
  std::string CustomUrl;
  bool SkipPersonal = false;
};

struct Entry {
  std::string Path;
  std::string URL;
};
struct Manifest {
  // Inside this struct the name Config means this field and hides the struct Config declared
  // above.
  std::vector<Entry> Config;
};

// One member of every kind, each left out when empty.
struct Omitting {
  std::string Text;
  bool Flag = false;
  std::int64_t Number = 0;
  std::optional<std::string> Maybe;
  std::vector<std::string> List;
  PingClient Nested;
};

// The same kinds, always written.
struct Keeping {
  // The optional keeps "no value" apart from zero: the first is written as null, the second as 0.
  std::optional<std::int64_t> NextFrom;
  std::vector<Entry> Events;
  std::optional<std::string> Maybe;
};

struct Integers {
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  std::uint64_t Unsigned = 0;
  int Small = 0;
};

}  // namespace velka::json::encode_test

namespace et = velka::json::encode_test;

template <>
struct velka::json::Describe<et::PingClient> {
  static constexpr auto members =
      std::tuple{Member("commonName", &et::PingClient::CommonName, kOmitEmpty)};
};
template <>
struct velka::json::Describe<et::PingResponseBody> {
  // The field pointers differ in type, one to a bool and one to an optional record, so the list is
  // a tuple and not an array.
  static constexpr auto members =
      std::tuple{Member("pong", &et::PingResponseBody::Pong),
                 Member("client", &et::PingResponseBody::Client, kOmitEmpty)};
};
template <>
struct velka::json::Describe<et::Config> {
  // Only customUrl carries kOmitEmpty. When it is set, it appears in its place in this list,
  // between qrDataPrefix and skipPersonal.
  static constexpr auto members =
      std::tuple{Member("apiUrl", &et::Config::ApiUrl), Member("appUrl", &et::Config::AppUrl),
                 Member("qrDataPrefix", &et::Config::QrDataPrefix),
                 Member("customUrl", &et::Config::CustomUrl, kOmitEmpty),
                 Member("skipPersonal", &et::Config::SkipPersonal)};
};
template <>
struct velka::json::Describe<et::Entry> {
  static constexpr auto members =
      std::tuple{Member("path", &et::Entry::Path), Member("url", &et::Entry::URL)};
};
template <>
struct velka::json::Describe<et::Manifest> {
  static constexpr auto members = std::tuple{Member("config", &et::Manifest::Config)};
};
template <>
struct velka::json::Describe<et::Omitting> {
  // With the marker on all six members, encoding a default Omitting shows for each kind whether
  // its default counts as empty.
  static constexpr auto members = std::tuple{Member("text", &et::Omitting::Text, kOmitEmpty),
                                             Member("flag", &et::Omitting::Flag, kOmitEmpty),
                                             Member("number", &et::Omitting::Number, kOmitEmpty),
                                             Member("maybe", &et::Omitting::Maybe, kOmitEmpty),
                                             Member("list", &et::Omitting::List, kOmitEmpty),
                                             Member("nested", &et::Omitting::Nested, kOmitEmpty)};
};
template <>
struct velka::json::Describe<et::Keeping> {
  static constexpr auto members =
      std::tuple{Member("nextFrom", &et::Keeping::NextFrom), Member("events", &et::Keeping::Events),
                 Member("maybe", &et::Keeping::Maybe)};
};
template <>
struct velka::json::Describe<et::Integers> {
  // Listed out of field order: the description decides the order.
  static constexpr auto members =
      std::tuple{Member("small", &et::Integers::Small), Member("max", &et::Integers::Max),
                 Member("min", &et::Integers::Min), Member("unsigned", &et::Integers::Unsigned)};
};

namespace velka::json::encode_test {
namespace {

TEST(Encode, WritesPingAnswer) {
  EXPECT_EQ(Encode(PingResponseBody{.Pong = true, .Client = PingClient{"default"}}),
            R"({"pong":true,"client":{"commonName":"default"}})");
  EXPECT_EQ(Encode(PingResponseBody{.Pong = true, .Client = PingClient{}}),
            R"({"pong":true,"client":{}})");
  // Pong is false but unmarked, so it is still written; Client has no value and is marked, so its
  // key disappears.
  EXPECT_EQ(Encode(PingResponseBody{}), R"({"pong":false})");
}

TEST(Encode, WritesConfigurationExactly) {
  // CustomUrl is not named here and stays an empty string, which is why the first expected text
  // has no customUrl key. Designated initializers must follow the order in which the fields are
  // declared.
  Config config{.ApiUrl = "https://localhost:6081",
                .AppUrl = "http://localhost:6080",
                .QrDataPrefix = "http://localhost:6080/",
                .SkipPersonal = true};
  EXPECT_EQ(Encode(config),
            R"({"apiUrl":"https://localhost:6081","appUrl":"http://localhost:6080",)"
            R"("qrDataPrefix":"http://localhost:6080/","skipPersonal":true})");

  config.CustomUrl = "https://rp.example/?a=1&b=<2>";
  EXPECT_EQ(Encode(config),
            R"({"apiUrl":"https://localhost:6081","appUrl":"http://localhost:6080",)"
            R"("qrDataPrefix":"http://localhost:6080/",)"
            R"("customUrl":"https://rp.example/?a=1\u0026b=\u003c2\u003e","skipPersonal":true})");
}

TEST(Encode, WritesArrayOfRecords) {
  Manifest manifest{.Config = {{"config.json", "http://h/_/config.json"},
                               {"server.pem", "http://h/_/server.pem"}}};
  EXPECT_EQ(Encode(manifest), R"({"config":[{"path":"config.json","url":"http://h/_/config.json"},)"
                              R"({"path":"server.pem","url":"http://h/_/server.pem"}]})");
}

TEST(Encode, OmitsEmptyMembersOnlyWhenMarked) {
  // A nested record is never empty, as in Go.
  EXPECT_EQ(Encode(Omitting{}), R"({"nested":{}})");
  // Maybe holds an empty string and is still written: for an optional, empty means having no
  // value, whatever the value would be.
  EXPECT_EQ(
      Encode(Omitting{.Text = "t",
                      .Flag = true,
                      .Number = -1,
                      .Maybe = "",
                      .List = {"a", "b"},
                      .Nested = {"n"}}),
      R"({"text":"t","flag":true,"number":-1,"maybe":"","list":["a","b"],"nested":{"commonName":"n"}})");

  // Unmarked absent optionals and empty vectors are written as null.
  EXPECT_EQ(Encode(Keeping{}), R"({"nextFrom":null,"events":null,"maybe":null})");
  // Zero, a one-entry vector and an empty string are all present values, so none of them may turn
  // into null.
  EXPECT_EQ(Encode(Keeping{.NextFrom = 0, .Events = {{"p", "u"}}, .Maybe = ""}),
            R"({"nextFrom":0,"events":[{"path":"p","url":"u"}],"maybe":""})");
}

TEST(Encode, WritesIntegersInDescriptionOrder) {
  // Neither maximum fits exactly in a double, and 18446744073709551615 does not fit in
  // std::int64_t, so a detour through either type would change digits. The minimum has no positive
  // counterpart in std::int64_t, so negating it before printing would overflow.
  Integers integers{.Min = std::numeric_limits<std::int64_t>::min(),
                    .Max = std::numeric_limits<std::int64_t>::max(),
                    .Unsigned = std::numeric_limits<std::uint64_t>::max(),
                    .Small = -7};
  EXPECT_EQ(Encode(integers), R"({"small":-7,"max":9223372036854775807,"min":-9223372036854775808,)"
                              R"("unsigned":18446744073709551615})");
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string text;
    // The expected text includes the surrounding quotes, so an empty input gives two characters.
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123 /~", R"("plain text 123 /~")"},
      {"\"quoted\" back\\slash", R"("\"quoted\" back\\slash")"},
      {"line\nreturn\rtab\t", R"("line\nreturn\rtab\t")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\x01\x08\x0C\x1F", R"("\u0001\u0008\u000c\u001f")"},
      {"\x7F", "\"\x7F\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"\xC3\xA5\xC3\xA4\xC3\xB6 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"\xC3\xA5\xC3\xA4\xC3\xB6 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"bad\xFF", R"("bad\ufffd")"},
      {"cut\xE2\x82", R"("cut\ufffd\ufffd")"},
      {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.text), c.quoted) << testing::PrintToString(c.text);
  }
}

TEST(AppendEncoded, AppendsToHandBuiltText) {
  // The text already in out must survive: AppendEncoded is expected to add "init" in quotes behind
  // the colon, not to start afresh.
  std::string out = "{" + Quote("event") + ":";
  AppendEncoded(out, std::string("init"));
  out += "}";
  EXPECT_EQ(out, R"({"event":"init"})");
}

}  // namespace
}  // namespace velka::json::encode_test
