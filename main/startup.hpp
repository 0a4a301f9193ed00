#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/server.hpp"
#include "server/scenarios/bindings.hpp"

// The steps main takes before the server runs, kept apart from main so that
// each can be tested on its own.
namespace velka::main {

// The database lives in the working directory unless -db names another
// file; SQLite keeps two companion files beside it while it runs in WAL mode.
inline constexpr std::string_view kDatabaseFile = "velka.db";
inline constexpr std::string_view kDatabaseURI = "file:velka.db";

// What the command line asks for. An option given with an empty value is
// treated as not given at all.
struct Options {
  std::optional<std::string> appURL;
  std::optional<std::string> customURL;
  std::optional<std::string> apiURL;
  bool reset = false;
  // A file of scenario bindings that replace the stored ones at start.
  std::optional<std::string> scenariosFile;
  // A pending order older than this expires by itself.
  std::optional<std::chrono::milliseconds> orderLifetime;
  // Where the web service and the order API listen.
  http::ListenAddress appAddress{.port = 6080};
  http::ListenAddress apiAddress{.port = 6081};
  // The database file; SQLite keeps its two companions beside it.
  std::string databasePath{kDatabaseFile};
};

struct CommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // for Outcome::Error
  std::string usage;  // always filled, for Help and Error to print
};

// The value of an environment variable, none when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// Parses the arguments after the program name; program appears in the usage.
// Every option can also come from an environment variable, VELKA_ and its
// name in capitals with words apart (VELKA_APP_URL for -appurl), for a
// container or CI service that sets no command line. An option on the
// command line wins over its variable; a variable set empty counts as not
// set. The usage lists the variables after the options.
CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const Environment& environment = {});

struct DatabaseCheck {
  Error error;
  bool removed = false;  // the database was there and has been removed
};

// Looks for the database file in the directory. When it is there and reset
// is asked for, removes it and its companion files, in that order, stopping
// at the first that cannot be removed (those before it stay removed). A
// missing companion is not a failure: SQLite deletes them when it closes
// the database cleanly. Without a database file nothing is touched.
// The file is named by file, in the directory; its companions are named
// after it ("-shm", "-wal").
DatabaseCheck CheckDatabaseFile(const std::filesystem::path& directory, bool reset,
                                std::string_view file = kDatabaseFile);

// The SQLite URI of a database file path: "file:" and the path, with the
// characters a URI gives a meaning ('?', '#', '%') percent-encoded.
std::string DatabaseURI(const std::string& path);

// Connection strings for the database URI: one that may create and write
// the file, one that only reads it. Both put the database in WAL mode and
// let a connection wait up to five seconds for a lock.
std::string ReadWriteConnectionString(std::string_view fileURI);
std::string ReadOnlyConnectionString(std::string_view fileURI);

// The custom domain named by the public orders API URL: its host, without
// port, brackets or percent-encoding. No URL means no custom domain; a URL
// without an authority ("localhost:8080", "example.com/x") gives an empty
// one. A URL that does not parse is an error.
ErrorOr<std::optional<std::string>> CustomDomain(const std::optional<std::string>& apiURL);

// The scenario bindings of a file given at start. The error names the file
// and, for a file that reads but is not valid, the field at fault.
ErrorOr<scenarios::FileBindings> ReadScenariosFile(const std::string& path);

}  // namespace velka::main
