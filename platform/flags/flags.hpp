#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Command-line options parsed the way Go's standard "flag" package parses
// them, because the people who run this server already know those rules:
//
//   -name / --name                 a bool switch, turned on
//   -name=value / --name=value     any option, value attached
//   -name value                    a text option, value is the next argument
//                                  (taken even when it starts with "-")
//
// Parsing stops at the first argument that is not an option ("-" alone is
// not one) or after "--", which is consumed. An undeclared -h or -help asks
// for help. When an option is given twice, the last one wins.
namespace velka::flags {

// What Parse made of the command line. The parser never prints or exits;
// the caller decides what to show and which status to end with.
struct ParseResult {
  enum class Status { Ok, Help, Error };
  Status status = Status::Ok;
  std::string error;  // only for Status::Error, e.g. "flag needs an argument: -x"
};

class FlagSet {
 public:
  // The program name appears in the usage header.
  explicit FlagSet(std::string program);

  // The returned pointers point into the set: they stay valid while the set
  // (or a set it was moved into) lives. Copying is disabled so that no copy
  // can be mistaken for the object they point into.
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Declares a text option. Throws std::invalid_argument when the name is
  // already declared or could never be written on a command line.
  const std::string* String(std::string name, std::string defaultValue, std::string help);
  // Declares a bool switch; same rules for the name.
  const bool* Bool(std::string name, bool defaultValue, std::string help);

  // Parses the arguments that follow the program name. On an error the
  // options already read keep the values they were given.
  ParseResult Parse(const std::vector<std::string>& args);

  // Gives a declared option a value as "-name=value" on a command line
  // would; an undeclared name or a bad switch value is an error.
  ParseResult Set(std::string_view name, std::string_view value);

  // Whether Parse or Set has given the option a value, its default aside.
  bool IsSet(std::string_view name) const;

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return remaining_; }

  // "Usage of PROGRAM:" followed by every option, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string help;
    std::string defaultValue;  // as text: "true"/"false" for switches
    std::string text;
    bool on = false;
    bool set = false;  // given by Parse or Set
  };

  Flag& declare(std::string name, Flag flag);
  // Reads one option; when it takes the following argument as its value,
  // next is advanced past it.
  ParseResult parseOption(const std::string& arg, const std::vector<std::string>& args,
                          size_t& next);
  // Stores a value given for the option, checking a switch's.
  static ParseResult assign(Flag& flag, std::string_view name, std::string_view value);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // a map keeps nodes in place and sorted
  std::vector<std::string> remaining_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
// Anything else gives no value.
std::optional<bool> ParseBool(std::string_view text);

// The text in double quotes, escaped as Go's %q escapes it, so that odd
// bytes in an argument stay visible in an error message. Valid UTF-8 beyond
// ASCII is kept as written; invalid bytes become \xNN.
std::string Quote(std::string_view text);

}  // namespace velka::flags
