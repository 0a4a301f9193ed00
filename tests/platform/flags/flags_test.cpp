/*
 * Tests a command-line option parser that follows the conventions of Go's flag package. Options
 * are declared on a FlagSet, which hands back pointers; Parse or Set then writes the values those
 * pointers reach, and Args holds what was left over. A table of command lines covers Parse, while
 * separate tests cover declaring, setting, moving and the usage text. The last two test the
 * helpers that read booleans and quote strings, whose rules also show in the parser's error
 * messages.
 */
#include "platform/flags/flags.hpp"

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velka::flags {
namespace {

using Status = ParseResult::Status;

// One command line and its expected outcome. The defaults describe a successful parse that sets
// nothing and leaves nothing over, so a row names only what differs from that.
struct ParseCase {
  std::string name{};
  std::vector<std::string> args{};
  Status status = Status::Ok;
  std::string error{};
  bool reset = false;
  std::string appURL{};
  std::vector<std::string> remaining{};
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own: the test body builds a new FlagSet for each case, so no option value
// carries over from one row to the next.
class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsCommandLine) {
  const ParseCase& c = GetParam();
  FlagSet flagSet("velka");
  // The pointers are taken before parsing and read after it, so they have to stay valid and see
  // the values Parse writes.
  const bool* reset = flagSet.Bool("reset", false, "reset");
  const std::string* appURL = flagSet.String("appurl", "", "app URL");

  ParseResult result = flagSet.Parse(c.args);

  EXPECT_EQ(result.status, c.status);
  // Compared for every status, so a row for Ok or Help also demands an empty error.
  EXPECT_EQ(result.error, c.error);
  // Values and leftovers are compared only after success. In a row such as "-reset -bogus" a good
  // option comes before the failure, and the table makes no promise about what it leaves behind.
  if (c.status == Status::Ok) {
    EXPECT_EQ(*reset, c.reset);
    EXPECT_EQ(*appURL, c.appURL);
    EXPECT_EQ(flagSet.Args(), c.remaining);
  }
}

// Shared start of the message for an undeclared option. Rows append the bare name, so "--foo=bar"
// is reported as "-foo", with one hyphen and without its value.
const std::string notDefined = "flag provided but not defined: -";

// A text option without "=" takes the next argument whatever it looks like, so "-appurl -reset"
// stores "-reset" and leaves the switch off. A switch takes a value only when attached. The first
// "=" divides name from value, which is why "-appurl=a=b" gives "a=b". The lambda at the end turns
// each name into part of the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Flags, ParseTest,
    testing::Values(
        ParseCase{.name = "Nothing", .args = {}},
        ParseCase{.name = "OneHyphenSeparateValue", .args = {"-appurl", "x"}, .appURL = "x"},
        ParseCase{.name = "TwoHyphensSeparateValue", .args = {"--appurl", "x"}, .appURL = "x"},
        ParseCase{.name = "OneHyphenAttachedValue", .args = {"-appurl=x"}, .appURL = "x"},
        ParseCase{.name = "TwoHyphensAttachedValue", .args = {"--appurl=x"}, .appURL = "x"},
        ParseCase{
            .name = "AttachedValueKeepsLaterEquals", .args = {"-appurl=a=b"}, .appURL = "a=b"},
        ParseCase{.name = "AttachedEmptyValue", .args = {"-appurl=", "-reset"}, .reset = true},
        ParseCase{.name = "SeparateValueMayStartWithHyphen",
                  .args = {"-appurl", "-reset"},
                  .appURL = "-reset"},
        ParseCase{
            .name = "SeparateValueMayBeDoubleHyphen", .args = {"-appurl", "--"}, .appURL = "--"},
        ParseCase{.name = "SwitchAlone", .args = {"-reset"}, .reset = true},
        ParseCase{.name = "SwitchTwoHyphens", .args = {"--reset"}, .reset = true},
        ParseCase{.name = "SwitchEqualsTrue", .args = {"-reset=true"}, .reset = true},
        ParseCase{.name = "SwitchEqualsFalse", .args = {"-reset=false"}, .reset = false},
        ParseCase{.name = "SwitchEqualsZero", .args = {"-reset=0"}, .reset = false},
        ParseCase{.name = "SwitchEqualsOne", .args = {"--reset=1"}, .reset = true},
        ParseCase{.name = "SwitchEqualsMaybe",
                  .args = {"-reset=maybe"},
                  .status = Status::Error,
                  .error = "invalid boolean value \"maybe\" for -reset: parse error"},
        ParseCase{.name = "SwitchEqualsNothing",
                  .args = {"-reset="},
                  .status = Status::Error,
                  .error = "invalid boolean value \"\" for -reset: parse error"},
        ParseCase{.name = "SwitchBadValueQuotedWithEscapes",
                  .args = {"-reset=a\"b\n"},
                  .status = Status::Error,
                  .error = "invalid boolean value \"a\\\"b\\n\" for -reset: parse error"},
        // The switch does not take the next argument; "false" ends the options.
        ParseCase{.name = "SwitchThenSeparateFalse",
                  .args = {"-reset", "false", "-appurl", "x"},
                  .reset = true,
                  .remaining = {"false", "-appurl", "x"}},
        ParseCase{.name = "StopsAtFirstNonOption",
                  .args = {"-reset", "run", "-appurl", "x"},
                  .reset = true,
                  .remaining = {"run", "-appurl", "x"}},
        ParseCase{.name = "DoubleHyphenEndsOptionsAndIsConsumed",
                  .args = {"-reset", "--", "-appurl", "x"},
                  .reset = true,
                  .remaining = {"-appurl", "x"}},
        ParseCase{.name = "SecondDoubleHyphenIsKept", .args = {"--", "--"}, .remaining = {"--"}},
        ParseCase{.name = "HyphenAloneIsNonOption",
                  .args = {"-", "-reset"},
                  .remaining = {"-", "-reset"}},
        ParseCase{.name = "EmptyArgumentIsNonOption",
                  .args = {"", "-reset"},
                  .remaining = {"", "-reset"}},
        ParseCase{.name = "Undeclared",
                  .args = {"-foo"},
                  .status = Status::Error,
                  .error = notDefined + "foo"},
        ParseCase{.name = "UndeclaredTwoHyphensWithValue",
                  .args = {"--foo=bar"},
                  .status = Status::Error,
                  .error = notDefined + "foo"},
        ParseCase{.name = "NamesAreCaseSensitive",
                  .args = {"-Reset"},
                  .status = Status::Error,
                  .error = notDefined + "Reset"},
        ParseCase{.name = "UndeclaredAfterGoodOption",
                  .args = {"-reset", "-bogus"},
                  .status = Status::Error,
                  .error = notDefined + "bogus"},
        ParseCase{.name = "MissingValue",
                  .args = {"-reset", "-appurl"},
                  .status = Status::Error,
                  .error = "flag needs an argument: -appurl"},
        ParseCase{.name = "MissingValueTwoHyphens",
                  .args = {"--appurl"},
                  .status = Status::Error,
                  .error = "flag needs an argument: -appurl"},
        ParseCase{.name = "ThreeHyphens",
                  .args = {"---x"},
                  .status = Status::Error,
                  .error = "bad flag syntax: ---x"},
        ParseCase{.name = "EqualsWithoutName",
                  .args = {"-=x"},
                  .status = Status::Error,
                  .error = "bad flag syntax: -=x"},
        ParseCase{.name = "TwoHyphensEqualsWithoutName",
                  .args = {"--=x"},
                  .status = Status::Error,
                  .error = "bad flag syntax: --=x"},
        ParseCase{.name = "H", .args = {"-h"}, .status = Status::Help},
        ParseCase{.name = "Help", .args = {"-help"}, .status = Status::Help},
        ParseCase{.name = "HTwoHyphens", .args = {"--h"}, .status = Status::Help},
        ParseCase{.name = "HelpTwoHyphens", .args = {"--help"}, .status = Status::Help},
        ParseCase{.name = "HelpWithValue", .args = {"-help=x"}, .status = Status::Help},
        ParseCase{.name = "HelpAfterOption", .args = {"-reset", "-h"}, .status = Status::Help},
        ParseCase{.name = "HelpAfterNonOptionIsIgnored",
                  .args = {"run", "-h"},
                  .remaining = {"run", "-h"}},
        ParseCase{.name = "LastTextWins", .args = {"-appurl", "a", "--appurl=b"}, .appURL = "b"},
        ParseCase{.name = "LastSwitchWins", .args = {"-reset", "-reset=false"}, .reset = false}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The table above gets Status::Help for "-h" and "-help" because neither is declared there. Once
// declared they parse like other options: "-h" is a switch, and "-help" takes "topic" as its
// value.
TEST(FlagSet, DeclaredHOrHelpIsAnOrdinaryOption) {
  FlagSet flagSet("velka");
  const bool* h = flagSet.Bool("h", false, "");
  const std::string* help = flagSet.String("help", "", "");

  ParseResult result = flagSet.Parse({"-h", "-help", "topic"});

  EXPECT_EQ(result.status, Status::Ok);
  EXPECT_TRUE(*h);
  EXPECT_EQ(*help, "topic");
}

TEST(FlagSet, DefaultsHoldUntilGiven) {
  FlagSet flagSet("velka");
  const bool* verbose = flagSet.Bool("verbose", true, "");
  const std::string* mode = flagSet.String("mode", "fast", "");
  const std::string* name = flagSet.String("name", "", "");

  // Asserted, since the checks below mean nothing if parsing failed. "-mode" is left out on
  // purpose, to show that its default remains.
  ASSERT_EQ(flagSet.Parse({"-verbose=f", "-name", "x"}).status, Status::Ok);
  EXPECT_FALSE(*verbose);
  EXPECT_EQ(*mode, "fast");
  EXPECT_EQ(*name, "x");
}

// IsSet tells an option given its default value from one not given at all,
// and Set gives values as an attached "-name=value" would.
TEST(FlagSet, SetAndIsSet) {
  FlagSet flagSet("velka");
  const bool* reset = flagSet.Bool("reset", false, "");
  const std::string* db = flagSet.String("db", "velka.db", "");
  const std::string* appURL = flagSet.String("appurl", "", "");

  // Both options are given exactly their defaults, so comparing values could not reveal that they
  // were present; IsSet must record it separately.
  ASSERT_EQ(flagSet.Parse({"-reset=false", "-db", "velka.db"}).status, Status::Ok);
  EXPECT_TRUE(flagSet.IsSet("reset"));
  EXPECT_TRUE(flagSet.IsSet("db"));
  EXPECT_FALSE(flagSet.IsSet("appurl"));
  // Asking about an undeclared name answers false and is not an error.
  EXPECT_FALSE(flagSet.IsSet("undeclared"));

  // The value is taken whole: neither its leading hyphen nor its "=" is read as option syntax.
  EXPECT_EQ(flagSet.Set("appurl", "-x=y").status, Status::Ok);
  EXPECT_EQ(*appURL, "-x=y");
  EXPECT_TRUE(flagSet.IsSet("appurl"));
  EXPECT_EQ(flagSet.Set("reset", "T").status, Status::Ok);
  EXPECT_TRUE(*reset);
  EXPECT_EQ(*db, "velka.db");

  // A rejected value must leave the option alone, so reset keeps the true stored by "T" above.
  ParseResult bad = flagSet.Set("reset", "yes");
  EXPECT_EQ(bad.status, Status::Error);
  EXPECT_EQ(bad.error, "invalid boolean value \"yes\" for -reset: parse error");
  EXPECT_TRUE(*reset);
  // Set words this error differently from Parse, which says "flag provided but not defined".
  ParseResult undeclared = flagSet.Set("verbose", "1");
  EXPECT_EQ(undeclared.status, Status::Error);
  EXPECT_EQ(undeclared.error, "no such flag -verbose");
}

// The pointer is obtained before the move and read after parsing through the new object. The
// stored value must therefore keep its address when the set is moved, or callers holding pointers
// would be left dangling.
TEST(FlagSet, ValuesSurviveMovingTheSet) {
  FlagSet original("velka");
  const std::string* appURL = original.String("appurl", "", "");
  FlagSet moved = std::move(original);

  ASSERT_EQ(moved.Parse({"-appurl", "x"}).status, Status::Ok);
  EXPECT_EQ(*appURL, "x");
}

// A name can be declared once, whatever the type of the second declaration. Empty names, a leading
// hyphen and an "=" are refused because Parse could not match them: "-a=b" would be read as option
// "a" with value "b".
TEST(FlagSet, RejectsUnusableDeclarations) {
  FlagSet flagSet("velka");
  flagSet.Bool("reset", false, "");
  EXPECT_THROW(flagSet.Bool("reset", false, ""), std::invalid_argument);
  EXPECT_THROW(flagSet.String("reset", "", ""), std::invalid_argument);
  EXPECT_THROW(flagSet.String("", "", ""), std::invalid_argument);
  EXPECT_THROW(flagSet.String("-x", "", ""), std::invalid_argument);
  EXPECT_THROW(flagSet.String("a=b", "", ""), std::invalid_argument);
}

// The options are declared out of order so that the sorting shows.
TEST(FlagSet, UsageListsOptionsSortedByName) {
  FlagSet flagSet("velka");
  flagSet.Bool("reset", false, "reset before starting, recreates database");
  flagSet.String("appurl", "", "public app URL");
  flagSet.Bool("v", false, "verbose");  // one letter: help on the same line
  flagSet.Bool("color", true, "colored output");
  // The backquoted word becomes the placeholder after the option's name in place of "string", and
  // loses its backquotes in the description.
  flagSet.String("mode", "fast", "run `speed`, fast or slow");
  // The second line of a description must be indented like the first.
  flagSet.String("notes", "", "first line\nsecond line");

  // A default is printed only when it is not false or empty, so "color" and "mode" show theirs.
  // Text defaults appear in quotes, boolean ones do not.
  EXPECT_EQ(flagSet.Usage(),
            "Usage of velka:\n"
            "  -appurl string\n"
            "    \tpublic app URL\n"
            "  -color\n"
            "    \tcolored output (default true)\n"
            "  -mode speed\n"
            "    \trun speed, fast or slow (default \"fast\")\n"
            "  -notes string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -reset\n"
            "    \treset before starting, recreates database\n"
            "  -v\tverbose\n");
}

// An empty program name shortens the heading to "Usage:", leaving no "of".
TEST(FlagSet, UsageWithoutProgramName) {
  FlagSet flagSet("");
  flagSet.Bool("reset", false, "reset");
  EXPECT_EQ(flagSet.Usage(), "Usage:\n  -reset\n    \treset\n");
}

// The result is an optional, so unreadable text (nullopt) stays distinct from a readable false.
// Only these spellings count: mixed case such as "tRUE", extra digits and surrounding spaces are
// refused, not tidied up.
TEST(ParseBool, AcceptsGoSpellingsOnly) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(text), true) << text;
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(text), false) << text;
  }
  for (const char* text : {"", "yes", "no", "tRUE", "fAlse", "01", " true", "true "}) {
    EXPECT_EQ(ParseBool(text), std::nullopt) << text;
  }
}

TEST(Quote, EscapesAsGoDoes) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Expected texts are raw literals where escapes should appear as written, and ordinary ones
  // where the bytes must pass through unchanged. The control-character row gives its length, 4,
  // because its first byte is zero and would otherwise end the string at once. In invalid UTF-8
  // each byte is escaped by itself, so "\xc0\xaf" yields two escapes.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xc3\xa5r", "\"\xc3\xa5r\""},                // valid UTF-8 kept
      {"\xff", R"("\xff")"},                         // not a lead byte
      {"\xc3", R"("\xc3")"},                         // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // four bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace velka::flags
