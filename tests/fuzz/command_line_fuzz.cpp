// The server's command line: the arguments (the input split at NUL bytes)
// read by its options, then the custom domain taken from -apiurl. Besides
// crashes it stops when an option is present but empty, when the arguments
// left over are not the tail of the command line, or when an argument
// quoted for an error message does not read back as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/startup.hpp"
#include "platform/flags/flags.hpp"
#include "platform/utf8/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;
namespace flags = velka::flags;
namespace startup = velka::main;

std::vector<std::string> splitAtNul(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  for (;;) {
    const std::size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    input.remove_prefix(nul + 1);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads back a text quoted by flags::Quote; none when it is not such a text.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    switch (quoted[i]) {
      case '"':
      case '\\':
        out += quoted[i];
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        if (i + 2 >= quoted.size()) return std::nullopt;
        const int hi = hexValue(quoted[i + 1]);
        const int lo = hexValue(quoted[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void checkQuote(const std::string& arg) {
  const std::string quoted = flags::Quote(arg);
  Require(velka::utf8::IsValid(quoted), "a quoted argument is valid UTF-8");
  for (unsigned char c : quoted) {
    Require(c >= 0x20 && c != 0x7f, "a quoted argument has no control characters");
  }
  Require(unquote(quoted) == arg, "a quoted argument reads back as it was");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args =
      splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));

  const startup::CommandLine commandLine = startup::ParseCommandLine("velka", args);
  Require(commandLine.usage.starts_with("Usage of velka:\n"), "the usage is always there");
  switch (commandLine.outcome) {
    case startup::CommandLine::Outcome::Error:
      Require(!commandLine.error.empty(), "an error has a message");
      break;
    case startup::CommandLine::Outcome::Help:
      break;
    case startup::CommandLine::Outcome::Run: {
      const startup::Options& options = commandLine.options;
      for (const auto* url : {&options.appURL, &options.customURL, &options.apiURL}) {
        Require(!url->has_value() || !(*url)->empty(), "an option given empty is absent");
      }
      (void)startup::CustomDomain(options.apiURL);
      break;
    }
  }

  flags::FlagSet flagSet("velka");
  (void)flagSet.Bool("reset", false, "reset");
  (void)flagSet.String("appurl", "", "app URL");
  if (flagSet.Parse(args).status == flags::ParseResult::Status::Ok) {
    const auto& left = flagSet.Args();
    Require(left.size() <= args.size() &&
                std::equal(left.begin(), left.end(),
                           args.end() - static_cast<std::ptrdiff_t>(left.size())),
            "the arguments left are the command line's tail");
  }

  for (const std::string& arg : args) {
    checkQuote(arg);
  }
  return 0;
}
