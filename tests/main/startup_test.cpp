/*
 * Pins down how options are read from arguments and environment, when the database file and its
 * companions are removed, and how connection strings and the API URL's host are built from text.
 * Option cases form a table run by one parameterized test, with the environment passed in as a
 * function, so a case never has to change the process's own variables. The database tests work on
 * real files in a temporary directory that the fixture makes and removes for each test. Error and
 * usage texts are mostly compared word for word, so a change of wording in the code has to be made
 * here too.
 */
#include "main/startup.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace velka::main {
namespace {

namespace fs = std::filesystem;
using Outcome = CommandLine::Outcome;

// ---- ParseCommandLine ----

struct CommandLineCase {
  std::string name{};
  std::vector<std::string> args{};
  // Variables by name. A name missing here is reported as not set, which differs from a name held
  // with an empty value.
  std::map<std::string, std::string> environment{};
  // From here on the defaults describe a start with no options at all, so a case names only what
  // it expects to differ.
  Outcome outcome = Outcome::Run;
  // Compared in every case, so leaving it empty asserts that no error text is produced.
  std::string error{};
  bool reset = false;
  std::optional<std::string> appURL{};
  std::optional<std::string> customURL{};
  std::optional<std::string> apiURL{};
  std::optional<std::string> scenariosFile{};
  std::optional<std::chrono::milliseconds> orderLifetime{};
  // The host stays empty unless a case sets it, as in ":7080", which gives port 7080 and no host.
  http::ListenAddress appAddress{.port = 6080};
  http::ListenAddress apiAddress{.port = 6081};
  std::string databasePath{"velka.db"};
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class ParseCommandLineTest : public testing::TestWithParam<CommandLineCase> {};

// Every field is compared whatever the outcome. A case that expects an error therefore also
// expects the options to hold their defaults: after a bad -apiaddr the API port must still read
// 6081.
TEST_P(ParseCommandLineTest, ReadsOptions) {
  const CommandLineCase& c = GetParam();
  // The program name is passed apart from the arguments, so args starts with the first option. The
  // lookup hands on an empty variable as an empty string; treating that as not set is left to
  // ParseCommandLine, and the case EmptyVariableIsNotSet relies on it.
  CommandLine commandLine =
      ParseCommandLine("velka", c.args, [&](std::string_view name) -> std::optional<std::string> {
        auto it = c.environment.find(std::string(name));
        if (it == c.environment.end()) return std::nullopt;
        return it->second;
      });

  EXPECT_EQ(commandLine.outcome, c.outcome);
  EXPECT_EQ(commandLine.error, c.error);
  EXPECT_EQ(commandLine.options.reset, c.reset);
  EXPECT_EQ(commandLine.options.appURL, c.appURL);
  EXPECT_EQ(commandLine.options.customURL, c.customURL);
  EXPECT_EQ(commandLine.options.apiURL, c.apiURL);
  EXPECT_EQ(commandLine.options.scenariosFile, c.scenariosFile);
  EXPECT_EQ(commandLine.options.orderLifetime, c.orderLifetime);
  EXPECT_EQ(commandLine.options.appAddress, c.appAddress);
  EXPECT_EQ(commandLine.options.apiAddress, c.apiAddress);
  EXPECT_EQ(commandLine.options.databasePath, c.databasePath);
}

// Some cases rest on less obvious rules. A switch takes a value only after "=", so in "-reset
// false" the word is a separate argument and reset stays true. The last value of an option wins,
// so "-apiurl=" clears the URL given before it. "1m30s" adds up to 90 seconds. VELKA_APPURL,
// without the second underscore, must be ignored. The function at the end turns a case's name into
// part of the test's name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Startup, ParseCommandLineTest,
    testing::Values(
        CommandLineCase{.name = "Nothing", .args = {}},
        CommandLineCase{.name = "Everything",
                        .args = {"-reset", "-appurl", "https://app", "--customurl=https://custom",
                                 "-apiurl", "https://api:8443"},
                        .reset = true,
                        .appURL = "https://app",
                        .customURL = "https://custom",
                        .apiURL = "https://api:8443"},
        CommandLineCase{.name = "EmptyValuesAreAbsent",
                        .args = {"-appurl=", "-customurl", "", "--apiurl="}},
        CommandLineCase{.name = "EmptyValueOverridesEarlierOne",
                        .args = {"-apiurl", "https://api", "-apiurl="}},
        CommandLineCase{
            .name = "ResetThenFalseStillResets", .args = {"-reset", "false"}, .reset = true},
        CommandLineCase{.name = "Help", .args = {"-help"}, .outcome = Outcome::Help},
        CommandLineCase{.name = "Undeclared",
                        .args = {"-bogus"},
                        .outcome = Outcome::Error,
                        .error = "flag provided but not defined: -bogus"},
        CommandLineCase{.name = "BadSwitchValue",
                        .args = {"-reset=maybe"},
                        .outcome = Outcome::Error,
                        .error = "invalid boolean value \"maybe\" for -reset: parse error"},
        CommandLineCase{.name = "ScenariosAndLifetime",
                        .args = {"-scenarios", "ci.json", "-order-lifetime=1m30s"},
                        .scenariosFile = "ci.json",
                        .orderLifetime = std::chrono::seconds(90)},
        CommandLineCase{.name = "SideBySide",
                        .args = {"-appaddr", "127.0.0.1:7080", "-apiaddr=[::1]:7081", "-db",
                                 "/tmp/job 7/velka.db"},
                        .appAddress = {.host = "127.0.0.1", .port = 7080},
                        .apiAddress = {.host = "::1", .port = 7081},
                        .databasePath = "/tmp/job 7/velka.db"},
        CommandLineCase{.name = "BadAddress",
                        .args = {"-apiaddr", "6081"},
                        .outcome = Outcome::Error,
                        .error = "invalid value \"6081\" for flag -apiaddr: address 6081: "
                                 "missing port"},
        CommandLineCase{.name = "BadLifetime",
                        .args = {"-order-lifetime", "soon"},
                        .outcome = Outcome::Error,
                        .error = "invalid value \"soon\" for flag -order-lifetime: invalid "
                                 "duration \"soon\""},
        CommandLineCase{.name = "MissingValue",
                        .args = {"-appurl"},
                        .outcome = Outcome::Error,
                        .error = "flag needs an argument: -appurl"},
        CommandLineCase{.name = "EveryOptionFromTheEnvironment",
                        .environment = {{"VELKA_RESET", "1"},
                                        {"VELKA_APP_URL", "http://velka:6080"},
                                        {"VELKA_CUSTOM_URL", "myapp://"},
                                        {"VELKA_API_URL", "https://velka:6081"},
                                        {"VELKA_SCENARIOS", "ci.json"},
                                        {"VELKA_ORDER_LIFETIME", "3m"},
                                        {"VELKA_APP_ADDR", "127.0.0.1:7080"},
                                        {"VELKA_API_ADDR", "[::1]:7081"},
                                        {"VELKA_DB", "/data/velka.db"},
                                        {"VELKA_APPURL", "not a variable of ours"}},
                        .reset = true,
                        .appURL = "http://velka:6080",
                        .customURL = "myapp://",
                        .apiURL = "https://velka:6081",
                        .scenariosFile = "ci.json",
                        .orderLifetime = std::chrono::minutes(3),
                        .appAddress = {.host = "127.0.0.1", .port = 7080},
                        .apiAddress = {.host = "::1", .port = 7081},
                        .databasePath = "/data/velka.db"},
        // Given on the command line, even empty or as the default, an
        // option keeps its variable out.
        CommandLineCase{
            .name = "CommandLineWinsOverEnvironment",
            .args = {"-apiurl", "https://api", "-appurl=", "-reset=false", "-db", "velka.db"},
            .environment = {{"VELKA_API_URL", "https://velka:6081"},
                            {"VELKA_APP_URL", "http://velka:6080"},
                            {"VELKA_RESET", "true"},
                            {"VELKA_DB", "/data/velka.db"},
                            {"VELKA_APP_ADDR", ":7080"}},
            .apiURL = "https://api",
            .appAddress = {.port = 7080}},
        CommandLineCase{.name = "EmptyVariableIsNotSet",
                        .environment = {{"VELKA_RESET", ""}, {"VELKA_APP_ADDR", ""}}},
        CommandLineCase{.name = "BadSwitchInEnvironment",
                        .environment = {{"VELKA_RESET", "yes"}},
                        .outcome = Outcome::Error,
                        .error = "environment variable VELKA_RESET: invalid boolean value \"yes\" "
                                 "for -reset: parse error"},
        CommandLineCase{.name = "BadAddressInEnvironment",
                        .environment = {{"VELKA_API_ADDR", "6081"}},
                        .outcome = Outcome::Error,
                        .error = "environment variable VELKA_API_ADDR: invalid value \"6081\" for "
                                 "flag -apiaddr: address 6081: missing port"},
        CommandLineCase{.name = "BadLifetimeInEnvironment",
                        .environment = {{"VELKA_ORDER_LIFETIME", "soon"}},
                        .outcome = Outcome::Error,
                        .error = "environment variable VELKA_ORDER_LIFETIME: invalid value "
                                 "\"soon\" for flag -order-lifetime: invalid duration \"soon\""},
        CommandLineCase{.name = "CommandLineErrorFirst",
                        .args = {"-bogus"},
                        .environment = {{"VELKA_RESET", "yes"}},
                        .outcome = Outcome::Error,
                        .error = "flag provided but not defined: -bogus"}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

// The usage text must be filled in for a plain run, for help and for an undeclared flag alike, so
// a caller can print it without parsing again.
TEST(ParseCommandLine, UsageListsEveryOptionWhateverTheOutcome) {
  // The first line repeats the program name exactly as passed, here "./velka". Options and
  // variables are both listed in alphabetical order, and each description follows four blanks and
  // a tab; a new option needs an entry in both lists.
  const std::string usage =
      "Usage of ./velka:\n"
      "  -apiaddr string\n"
      "    \tlisten address of the order API, host:port (default \":6081\")\n"
      "  -apiurl string\n"
      "    \tpublic orders API URL\n"
      "  -appaddr string\n"
      "    \tlisten address of the web service, host:port (default \":6080\")\n"
      "  -appurl string\n"
      "    \tpublic app URL\n"
      "  -customurl string\n"
      "    \tcustom URL\n"
      "  -db string\n"
      "    \tdatabase file; -wal and -shm beside it (default \"velka.db\")\n"
      "  -order-lifetime string\n"
      "    \ta pending order older than this expires (e.g. 30s, 3m)\n"
      "  -reset\n"
      "    \treset before starting, recreates database\n"
      "  -scenarios string\n"
      "    \tJSON file of scenario bindings to set at start\n"
      "Every option can also be set in the environment (the command line wins):\n"
      "  VELKA_API_ADDR        -apiaddr\n"
      "  VELKA_API_URL         -apiurl\n"
      "  VELKA_APP_ADDR        -appaddr\n"
      "  VELKA_APP_URL         -appurl\n"
      "  VELKA_CUSTOM_URL      -customurl\n"
      "  VELKA_DB              -db\n"
      "  VELKA_ORDER_LIFETIME  -order-lifetime\n"
      "  VELKA_RESET           -reset\n"
      "  VELKA_SCENARIOS       -scenarios\n";
  EXPECT_EQ(ParseCommandLine("./velka", {}).usage, usage);
  EXPECT_EQ(ParseCommandLine("./velka", {"-h"}).usage, usage);
  EXPECT_EQ(ParseCommandLine("./velka", {"-x"}).usage, usage);
}

// ---- CheckDatabaseFile ----

constexpr std::string_view databaseShmFile = "velka.db-shm";
// SQLite names its shared-memory file and write-ahead log by adding a suffix to the database's
// name, so these two belong to velka.db and to no other database.
constexpr std::string_view databaseWalFile = "velka.db-wal";

// A fresh, empty directory for each test, removed with its contents after.
class CheckDatabaseFileTest : public testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so it needs a writable string, and afterwards pattern holds
  // the real name. If it fails, the assertion skips the test body and dir_ stays empty.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velka-startup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp failed, errno " << errno;
    dir_ = pattern;
  }
  // GoogleTest calls this even after a fatal failure in SetUp, hence the check for an empty path.
  // The error code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // The stream is a temporary, so the file is written and closed by the end of the statement. The
  // name may lead into a subdirectory, but that directory must exist already.
  void create(std::string_view name) { std::ofstream(dir_ / name) << "data"; }
  bool exists(std::string_view name) const { return fs::exists(dir_ / name); }

  // Empty until SetUp has made the directory.
  fs::path dir_;
};

// The database file alone decides whether there is anything to reset. Companions without it stay
// where they are, even with reset on.
TEST_F(CheckDatabaseFileTest, AbsentDatabaseLeavesEverythingAlone) {
  create(databaseShmFile);
  create(databaseWalFile);

  // Both rounds can share the same files because neither may remove anything.
  for (bool reset : {false, true}) {
    DatabaseCheck check = CheckDatabaseFile(dir_, reset);
    EXPECT_FALSE(check.error) << check.error.message();
    EXPECT_FALSE(check.removed);
  }
  EXPECT_TRUE(exists(databaseShmFile));
  EXPECT_TRUE(exists(databaseWalFile));
}

TEST_F(CheckDatabaseFileTest, PresentWithoutResetTouchesNothing) {
  create(kDatabaseFile);
  create(databaseShmFile);
  create(databaseWalFile);

  DatabaseCheck check = CheckDatabaseFile(dir_, false);

  EXPECT_FALSE(check.error) << check.error.message();
  EXPECT_FALSE(check.removed);
  EXPECT_TRUE(exists(kDatabaseFile));
  EXPECT_TRUE(exists(databaseShmFile));
  EXPECT_TRUE(exists(databaseWalFile));
}

TEST_F(CheckDatabaseFileTest, ResetRemovesDatabaseAndCompanions) {
  create(kDatabaseFile);
  create(databaseShmFile);
  create(databaseWalFile);
  // A bystander, to show that files are removed by name and the directory is not simply emptied.
  create("other.txt");

  DatabaseCheck check = CheckDatabaseFile(dir_, true);

  EXPECT_FALSE(check.error) << check.error.message();
  EXPECT_TRUE(check.removed);
  EXPECT_FALSE(exists(kDatabaseFile));
  EXPECT_FALSE(exists(databaseShmFile));
  EXPECT_FALSE(exists(databaseWalFile));
  EXPECT_TRUE(exists("other.txt"));
}

// After SQLite closes cleanly only the database file is left.
TEST_F(CheckDatabaseFileTest, ResetWithoutCompanionsSucceeds) {
  create(kDatabaseFile);

  DatabaseCheck check = CheckDatabaseFile(dir_, true);

  EXPECT_FALSE(check.error) << check.error.message();
  EXPECT_TRUE(check.removed);
  EXPECT_FALSE(exists(kDatabaseFile));
}

// Fixes the order of removal: the database first, then -shm, then -wal. With -shm made impossible
// to remove, the database is already gone and -wal has not been touched.
TEST_F(CheckDatabaseFileTest, ResetStopsAtFirstCompanionThatCannotBeRemoved) {
  create(kDatabaseFile);
  // A non-empty directory cannot be removed, even by root.
  fs::create_directory(dir_ / databaseShmFile);
  // Has to follow create_directory, since opening a file does not create its parent directory.
  create(std::string(databaseShmFile) + "/inside");
  create(databaseWalFile);

  DatabaseCheck check = CheckDatabaseFile(dir_, true);

  // The message names the file that failed and ends with the system's own text for the error,
  // which is built here from ENOTEMPTY because it can vary by platform.
  EXPECT_EQ(check.error.message(), "could not reset database (velka.db-shm): " +
                                       std::generic_category().message(ENOTEMPTY));
  // Stays false although the database file is gone, so removed reports a completed reset and not a
  // partial one.
  EXPECT_FALSE(check.removed);
  EXPECT_FALSE(exists(kDatabaseFile));
  EXPECT_TRUE(exists(databaseShmFile));
  EXPECT_TRUE(exists(databaseWalFile));
}

// Looking up a path below a plain file fails because its parent is not a directory, which must be
// told apart from a database that is merely absent.
TEST_F(CheckDatabaseFileTest, UncheckableDirectoryIsAnError) {
  create("plain-file");

  DatabaseCheck check = CheckDatabaseFile(dir_ / "plain-file", true);

  EXPECT_EQ(check.error.message(), "could not check if database exists");
  EXPECT_FALSE(check.removed);
  EXPECT_TRUE(exists("plain-file"));
}

// ---- connection strings ----

TEST_F(CheckDatabaseFileTest, ANamedFileGoesWithItsOwnCompanions) {
  for (std::string_view name : {"ci.db", "ci.db-shm", "ci.db-wal", "velka.db"}) create(name);
  // The other tests leave out the third argument and get velka.db. With "ci.db" given, the
  // companions' names follow it, and the velka.db beside it must survive.
  DatabaseCheck check = CheckDatabaseFile(dir_, true, "ci.db");
  EXPECT_FALSE(check.error) << check.error.message();
  EXPECT_TRUE(check.removed);
  EXPECT_FALSE(exists("ci.db") || exists("ci.db-shm") || exists("ci.db-wal"));
  EXPECT_TRUE(exists("velka.db"));
}

TEST(DatabaseURI, EncodesWhatAURIGivesAMeaning) {
  EXPECT_EQ(DatabaseURI("velka.db"), kDatabaseURI);
  EXPECT_EQ(DatabaseURI("/tmp/job 7/velka.db"), "file:///tmp/job 7/velka.db");
  EXPECT_EQ(DatabaseURI("a?b#c%d.db"), "file:a%3Fb%23c%25d.db");
  EXPECT_EQ(DatabaseURI("//server/share.db"), "file:////server/share.db");
}

// In SQLite, mode=rwc creates a missing file and mode=ro does not. The read-only string also sets
// query_only, and both wait up to 5000 milliseconds on a locked database. The order of the
// parameters is part of the comparison.
TEST(ConnectionString, CarriesModeAndPragmas) {
  EXPECT_EQ(kDatabaseURI, "file:velka.db");
  EXPECT_EQ(ReadWriteConnectionString(kDatabaseURI),
            "file:velka.db?mode=rwc&_pragma=journal_mode=WAL&_pragma=busy_timeout=5000");
  EXPECT_EQ(ReadOnlyConnectionString(kDatabaseURI),
            "file:velka.db?mode=ro&_pragma=query_only=ON"
            "&_pragma=journal_mode=WAL&_pragma=busy_timeout=5000");
}

// ---- CustomDomain ----

struct DomainCase {
  // No value stands for an option that was not given.
  std::optional<std::string> apiURL;
  // No value means no URL was given; an empty string means there was a URL, but it names no host.
  // The two must not be merged.
  std::optional<std::string> domain;
};

TEST(CustomDomain, IsTheHostOfTheApiURL) {
  const DomainCase cases[] = {
      {std::nullopt, std::nullopt},
      {"https://example.com", "example.com"},
      {"https://example.com:8443/x", "example.com"},
      {"https://user:pw@example.com:8443/x?q=1#f", "example.com"},
      {"https://EXAMPLE.com", "EXAMPLE.com"},
      {"https://127.0.0.1:6081", "127.0.0.1"},
      {"https://[::1]:6081", "::1"},
      {"https://[0:0::1]/", "0:0::1"},
      {"https://%65xample.com", "example.com"},
      {"//example.com:1/x", "example.com"},
      {"https://:8443", ""},
      // Without "//" there is no authority, so no host at all.
      {"localhost:8080", ""},
      {"example.com", ""},
      {"example.com/path", ""},
  };
  for (const DomainCase& c : cases) {
    auto domain = CustomDomain(c.apiURL);
    // Asserted rather than expected, because the next line reads the value, which exists only on
    // success. The first failure therefore ends the loop, and the message says which URL it was.
    ASSERT_TRUE(domain.ok()) << c.apiURL.value_or("(none)") << ": " << domain.error().message();
    // Compares two optionals, so an empty host and a missing one count as different.
    EXPECT_EQ(*domain, c.domain) << c.apiURL.value_or("(none)");
  }
}

// An opening bracket never closed, a blank inside the scheme, and an escape whose digits are not
// hexadecimal. Only the presence of a message is checked, not its wording.
TEST(CustomDomain, UnparsableURLIsAnError) {
  for (const char* apiURL : {"http://[::1", "ht tp://x", "http://%zz"}) {
    auto domain = CustomDomain(std::string(apiURL));
    ASSERT_FALSE(domain.ok()) << apiURL;
    EXPECT_FALSE(domain.error().message().empty()) << apiURL;
  }
}

}  // namespace
}  // namespace velka::main
