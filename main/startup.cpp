#include "main/startup.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <system_error>
#include <tuple>

#include <boost/url.hpp>
#include <fmt/core.h>

#include "platform/flags/flags.hpp"
#include "platform/strconv/duration.hpp"

namespace velka::main {
namespace {

// Run on every connection: WAL lets readers work while one writer writes,
// and the busy timeout makes a connection wait for a lock instead of
// failing at once.
constexpr std::string_view kPragmaSuffix = "&_pragma=journal_mode=WAL&_pragma=busy_timeout=5000";

std::optional<std::string> presentUnlessEmpty(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const Environment& environment) {
  flags::FlagSet flagSet{std::string(program)};
  // Each option is declared with its environment variable, so that none
  // lacks one.
  std::map<std::string, std::string> variables;  // option name to variable
  auto text = [&](const char* name, const char* variable, std::string defaultValue,
                  const char* help) {
    variables.emplace(name, variable);
    return flagSet.String(name, std::move(defaultValue), help);
  };
  variables.emplace("reset", "VELKA_RESET");
  const bool* reset = flagSet.Bool("reset", false, "reset before starting, recreates database");
  const std::string* appURL = text("appurl", "VELKA_APP_URL", "", "public app URL");
  const std::string* customURL = text("customurl", "VELKA_CUSTOM_URL", "", "custom URL");
  const std::string* apiURL = text("apiurl", "VELKA_API_URL", "", "public orders API URL");
  const std::string* scenariosFile =
      text("scenarios", "VELKA_SCENARIOS", "", "JSON file of scenario bindings to set at start");
  const std::string* appAddress =
      text("appaddr", "VELKA_APP_ADDR", ":6080", "listen address of the web service, host:port");
  const std::string* apiAddress =
      text("apiaddr", "VELKA_API_ADDR", ":6081", "listen address of the order API, host:port");
  const std::string* databasePath =
      text("db", "VELKA_DB", std::string(kDatabaseFile), "database file; -wal and -shm beside it");
  const std::string* orderLifetime = text("order-lifetime", "VELKA_ORDER_LIFETIME", "",
                                          "a pending order older than this expires (e.g. 30s, 3m)");

  flags::ParseResult parsed = flagSet.Parse(args);

  CommandLine commandLine;
  commandLine.usage = flagSet.Usage() +
                      "Every option can also be set in the environment (the command line wins):\n";
  for (const auto& [name, variable] : variables) {
    commandLine.usage += fmt::format("  {:<22}-{}\n", variable, name);
  }
  auto fail = [&](std::string error) {
    commandLine.outcome = CommandLine::Outcome::Error;
    commandLine.error = std::move(error);
    return commandLine;
  };
  switch (parsed.status) {
    case flags::ParseResult::Status::Help:
      commandLine.outcome = CommandLine::Outcome::Help;
      return commandLine;
    case flags::ParseResult::Status::Error:
      return fail(std::move(parsed.error));
    case flags::ParseResult::Status::Ok:
      break;
  }

  // The variables of the options the command line left out. An error names
  // the variable before what the option itself would say.
  std::map<std::string_view, std::string_view> fromEnvironment;  // option to variable
  for (const auto& [name, variable] : variables) {
    if (flagSet.IsSet(name) || !environment) continue;
    std::optional<std::string> value = environment(variable);
    if (!value || value->empty()) continue;
    flags::ParseResult set = flagSet.Set(name, *value);
    if (set.status != flags::ParseResult::Status::Ok) {
      return fail(fmt::format("environment variable {}: {}", variable, set.error));
    }
    fromEnvironment.emplace(name, variable);
  }

  commandLine.outcome = CommandLine::Outcome::Run;
  commandLine.options.reset = *reset;
  commandLine.options.appURL = presentUnlessEmpty(*appURL);
  commandLine.options.customURL = presentUnlessEmpty(*customURL);
  commandLine.options.apiURL = presentUnlessEmpty(*apiURL);
  commandLine.options.scenariosFile = presentUnlessEmpty(*scenariosFile);
  auto invalid = [&](std::string_view flag, const std::string& value, const Error& why) {
    std::string error =
        fmt::format("invalid value \"{}\" for flag -{}: {}", value, flag, why.message());
    auto variable = fromEnvironment.find(flag);
    if (variable != fromEnvironment.end()) {
      error = fmt::format("environment variable {}: {}", variable->second, error);
    }
    return fail(std::move(error));
  };
  for (auto [flag, text, address] :
       {std::tuple{"appaddr", appAddress, &commandLine.options.appAddress},
        std::tuple{"apiaddr", apiAddress, &commandLine.options.apiAddress}}) {
    auto parsed = http::ParseListenAddress(*text);
    if (!parsed) return invalid(flag, *text, parsed.error());
    *address = *parsed;
  }
  if (!databasePath->empty()) commandLine.options.databasePath = *databasePath;
  if (!orderLifetime->empty()) {
    auto lifetime = strconv::ParseDuration(*orderLifetime);
    if (!lifetime) return invalid("order-lifetime", *orderLifetime, lifetime.error());
    commandLine.options.orderLifetime = *lifetime;
  }
  return commandLine;
}

DatabaseCheck CheckDatabaseFile(const std::filesystem::path& directory, bool reset,
                                std::string_view file) {
  // Only "no such file" means absent. Any other failure, such as a
  // directory that is really a file, leaves the question open.
  std::error_code ec;
  static_cast<void>(std::filesystem::status(directory / file, ec));
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return {Error("could not check if database exists")};
  if (!reset) return {};

  // remove() reports a file that is already gone as success, which is what
  // a missing companion file should count as.
  const std::string name(file);
  for (const std::string& each : {name, name + "-shm", name + "-wal"}) {
    std::filesystem::remove(directory / each, ec);
    if (ec) return {Error(fmt::format("could not reset database ({}): {}", each, ec.message()))};
  }
  return {Error{}, true};
}

std::string DatabaseURI(const std::string& path) {
  std::string uri = "file:";
  // An absolute path gets the empty authority, so that "//x" stays a path.
  if (path.starts_with('/')) uri += "//";
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return uri;
}

std::string ReadWriteConnectionString(std::string_view fileURI) {
  return fmt::format("{}?mode=rwc{}", fileURI, kPragmaSuffix);
}

std::string ReadOnlyConnectionString(std::string_view fileURI) {
  return fmt::format("{}?mode=ro&_pragma=query_only=ON{}", fileURI, kPragmaSuffix);
}

ErrorOr<std::optional<std::string>> CustomDomain(const std::optional<std::string>& apiURL) {
  if (!apiURL) return std::optional<std::string>{};
  auto url = boost::urls::parse_uri_reference(*apiURL);
  if (!url) return Error(fmt::format("parse \"{}\": {}", *apiURL, url.error().message()));
  // host_address() is the host as written, percent-decoded, without the
  // port and without the brackets around an IPv6 literal; it is empty when
  // the URL has no "//" authority.
  return std::optional<std::string>{url->host_address()};
}

ErrorOr<scenarios::FileBindings> ReadScenariosFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  if (!file || file.bad()) {
    return Error(fmt::format("could not read scenarios file {}: {}", path, std::strerror(errno)));
  }
  auto bindings = scenarios::ParseFile(text.str());
  if (!bindings) return bindings.error().Wrap(fmt::format("scenarios file {}", path));
  return bindings;
}

}  // namespace velka::main
