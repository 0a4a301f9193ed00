/*
 * Keeps a table of declared options and fills it from command-line arguments, in the manner of
 * Go's flag package. String and Bool declare an option and hand back a pointer to its value inside
 * the table, so options are declared first and the pointers read after Parse. Parse walks the
 * arguments, parseOption splits each into name and value, and assign stores the value; Set reaches
 * the same assign without a command line. Mistakes in a declaration throw, while mistakes in the
 * input come back as a ParseResult.
 */
#include "platform/flags/flags.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

namespace velka::flags {
namespace {

ParseResult failure(std::string error) {
  return ParseResult{ParseResult::Status::Error, std::move(error)};
}

// Length of the valid UTF-8 sequence that starts the text, or 0 when the
// first byte does not start one (overlong forms and surrogates included).
size_t validUTF8Length(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 0;
  // C0 and C1 could only begin overlong two-byte forms, so they are left out here and the overlong
  // test below needs only lengths 3 and 4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // The shift leaves the lead byte's payload: five bits for length 2, four for 3, three for 4. For
  // C3 A9 that is 3, then 3 * 64 + 0x29 = 0xE9.
  uint32_t codePoint = lead & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (overlong || surrogate || codePoint > 0x10FFFF) return 0;
  return length;
}

// Go's flag.UnquoteUsage: a `quoted` word in the help text names the
// option's argument in the usage listing and loses its back quotes;
// otherwise text options show "string" and switches show nothing.
std::pair<std::string, std::string> argumentNameAndHelp(const std::string& help, bool isBool) {
  // "listen on `port`" gives the name "port" and the help "listen on port". A back quote without a
  // partner stays in the text.
  size_t open = help.find('`');
  if (open != std::string::npos) {
    size_t close = help.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = help.substr(open + 1, close - open - 1);
      return {name, help.substr(0, open) + name + help.substr(close + 1)};
    }
  }
  return {isBool ? "" : "string", help};
}

std::string indentContinuationLines(const std::string& help) {
  std::string out;
  for (char c : help) {
    out.push_back(c);
    if (c == '\n') out.append("    \t");
  }
  return out;
}

}  // namespace

// Spellings must match exactly: "yes", "tRUE" and empty text give none.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kYes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kNo{"0", "f", "F", "FALSE", "false", "False"};
  for (auto spelling : kYes) {
    if (text == spelling) return true;
  }
  for (auto spelling : kNo) {
    if (text == spelling) return false;
  }
  return std::nullopt;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = validUTF8Length(text.substr(i));
      // A bad byte is escaped alone and the scan resumes at the very next byte, so a valid
      // sequence after it is still copied whole.
      if (length == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

FlagSet::Flag& FlagSet::declare(std::string name, Flag flag) {
  // A name like this could never be matched by Parse, so it is a mistake
  // in the program rather than something to report to its user.
  if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos) {
    throw std::invalid_argument("flag name cannot be used: \"" + name + "\"");
  }
  // The name is copied into the table, not moved, because the message below still reads it.
  auto [it, inserted] = flags_.try_emplace(name, std::move(flag));
  if (!inserted) throw std::invalid_argument("flag redefined: " + name);
  return it->second;
}

// The default is kept twice, so that Usage can still show it after Parse has replaced the value.
// The returned pointer needs the table to leave its entries in place as more are declared.
const std::string* FlagSet::String(std::string name, std::string defaultValue, std::string help) {
  Flag flag;
  flag.help = std::move(help);
  flag.defaultValue = defaultValue;
  flag.text = std::move(defaultValue);
  return &declare(std::move(name), std::move(flag)).text;
}

const bool* FlagSet::Bool(std::string name, bool defaultValue, std::string help) {
  Flag flag;
  flag.isBool = true;
  flag.help = std::move(help);
  flag.defaultValue = defaultValue ? "true" : "false";
  flag.on = defaultValue;
  return &declare(std::move(name), std::move(flag)).on;
}

// Stops at the first option that fails or asks for help; values assigned before it stay. With a
// switch "reset" and a text option "db", the arguments -reset -db x.db rest leave only "rest" in
// remaining_.
ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // "-" alone and anything not starting with "-" end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++next;
      break;
    }
    // Moves past the option first, so that next already points at a possible value, which
    // parseOption takes by advancing it again.
    ++next;
    result = parseOption(arg, args, next);
    if (result.status != ParseResult::Status::Ok) break;
  }
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

ParseResult FlagSet::parseOption(const std::string& arg, const std::vector<std::string>& args,
                                 size_t& next) {
  // One dash or two mean the same. Parse passes only arguments of at least two characters, so
  // arg[1] exists.
  std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return failure("bad flag syntax: " + arg);
  }

  std::optional<std::string_view> attached;
  // Only the first "=" splits: "-db=a=b" gives "db" and "a=b". "-db=" attaches an empty value,
  // which is different from none and keeps the next argument from being taken.
  if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
    attached = name.substr(equals + 1);
    name = name.substr(0, equals);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Asked only after the lookup, so a program that declares its own "h" or "help" gets that
    // option instead.
    if (name == "h" || name == "help") return ParseResult{ParseResult::Status::Help, {}};
    return failure(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& flag = it->second;

  if (attached) return assign(flag, name, *attached);
  // A switch never takes the next argument: "-reset false" turns it on
  // and leaves "false" as the first non-option.
  if (flag.isBool) return assign(flag, name, "true");
  if (next >= args.size()) return failure(fmt::format("flag needs an argument: -{}", name));
  return assign(flag, name, args[next++]);  // taken even when it looks like an option
}

// A switch value that does not parse leaves both the value and the set mark as they were. When an
// option is given more than once, the last value wins.
ParseResult FlagSet::assign(Flag& flag, std::string_view name, std::string_view value) {
  if (!flag.isBool) {
    flag.text = value;
  } else if (auto on = ParseBool(value)) {
    flag.on = *on;
  } else {
    return failure(
        fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
  }
  flag.set = true;
  return {};
}

ParseResult FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return failure(fmt::format("no such flag -{}", name));
  return assign(it->second, name, value);
}

// An option counts as set even when the value given equals its default; an undeclared name gives
// false.
bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::Usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    auto [argumentName, help] = argumentNameAndHelp(flag.help, flag.isBool);
    std::string line = "  -" + name;
    if (!argumentName.empty()) line += " " + argumentName;
    // A one-letter switch keeps its help on the same line, as Go does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += indentContinuationLines(help);
    // A default of false or empty text is not shown. Text defaults are quoted, which makes blanks
    // and control characters in them visible.
    if (flag.isBool && flag.defaultValue != "false") {
      line += " (default " + flag.defaultValue + ")";
    } else if (!flag.isBool && !flag.defaultValue.empty()) {
      line += " (default " + Quote(flag.defaultValue) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace velka::flags
